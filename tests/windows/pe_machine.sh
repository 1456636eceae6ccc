# Sourced by the PE checks: the machine a PE image is built for, read from
# its COFF header (the 16 bits at e_lfanew + 4, e_lfanew at 0x3C), and the
# ASLR flags that machine can carry. Uses problem() of the sourcing script.

pe_machine() { # FILE: prints the machine field as 0xNNNN
  local offset
  offset=$(od -An -t u4 -j 60 -N 4 "$1" | tr -d ' ')
  printf '0x%04X\n' "$((16#$(od -An -t x2 -j $((offset + 4)) -N 2 "$1" | tr -d ' ')))"
}

check_machine() { # FILE x64|x86
  local want actual
  case $2 in
  x64) want=0x8664 ;;
  x86) want=0x014C ;;
  *) problem "no machine '$2' (x64 or x86)"; return ;;
  esac
  actual=$(pe_machine "$1")
  [ "$actual" = "$want" ] || problem "$(basename "$1") is built for machine $actual, not $2 ($want)"
}

aslr_flags() { # x64|x86: the flags beyond DYNAMIC_BASE and NX_COMPAT (a 32-bit image has no high-entropy VA)
  [ "$1" != x64 ] || echo HIGH_ENTROPY_VA
}
