#!/bin/sh
# The Wine loader named in QV_WINE as the Windows suites start every program
# with it, the end-to-end and property tests' programs too (QV_LAUNCHER): with
# the address space laid out the same way at every start (setarch -R, which
# every process started from it keeps). Wine 8 maps a page it shares with its
# server at a fixed address as each process starts, and with the layout
# randomised a program started by another Windows program (cmd.exe running a
# batch file, CreateProcessW) now and then found that address taken: "failed
# to map the shared user data", and a case failed at random (7 of 16,000 such
# starts on 1 January 2027; none of 16,000 laid out the same way every time).
# The programs' own randomisation (ASLR on Windows) is read off their headers
# by the hardening check, not run here.
exec setarch -R "$QV_WINE" "$@"
