#!/bin/sh
# Prints how many CPUs are online, on Linux and on macOS (which has no nproc).
getconf _NPROCESSORS_ONLN 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 1
