# Ends at once with empty output: exactly four instructions, the last being
# the ECALL, so tests can place the gas limit around it.
    .section .text.start, "ax"
    .globl _start
_start:
    li a0, 0
    li a1, 0
    li a7, 0
    ecall
