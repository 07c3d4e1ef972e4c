#!/usr/bin/env bash
# The ARM64 suite: cross-builds quarlin, varnock and the unit tests for ARM64
# Linux and runs the unit tests under qemu-aarch64 (ctest does, through the
# toolchain file), then the end-to-end and property tests against the ARM64
# programs under qemu-aarch64, and checks the arm64 Debian package; the suite
# of tests/run_linux_cross.sh for arm64, which says more.
exec bash "$(dirname "$0")/run_linux_cross.sh" arm64
