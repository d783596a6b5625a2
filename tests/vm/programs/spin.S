# A tight arithmetic loop that never ends: the interpreter benchmark runs it
# until its gas budget is spent, so instructions executed = budget.
    .text
    .globl main
main:
    li a0, 1
    li a1, 0x9e3779b9
loop:
    addi a0, a0, 1
    xor a2, a1, a0
    add a3, a3, a2
    slli a4, a3, 3
    sub a5, a4, a0
    and a6, a5, a1
    or a3, a6, a2
    mul a7, a3, a0
    srli a7, a7, 7
    add a1, a1, a7
    bnez a0, loop
    j main
