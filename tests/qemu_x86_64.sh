#!/usr/bin/env bash
# qemu-x86_64 as a launcher for the end-to-end and property tests: the program
# and its arguments run under the processor model QEMU_CPU names. qemu warns on
# standard error about features of a model it does not emulate; those warnings
# alone are left out, so that the tests still see every byte the program itself
# writes there.
exec 2> >(grep -v "^qemu-x86_64: warning: TCG doesn't support requested feature" >&2)
exec qemu-x86_64 "$@"
