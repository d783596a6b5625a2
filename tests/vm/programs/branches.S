# Every branch, taken and not taken, forwards and backwards, over every pair
# of a table of edge values. One word per (pair, branch, direction).

    .data
    .align 4
values:
    .word 0, 1, -1, 2, -2, 0x7fffffff, 0x80000000, 0x80000001, 0xfffffffe, 0x12345678
values_end:

    .bss
    .align 4
out:
    .space 12000

#define FWD(op) li t2, 0; op s2, s3, 1f; li t2, 1; 1: sw t2, 0(s4); addi s4, s4, 4
#define BWD(op) j 2f; 1: li t2, 7; j 3f; 2: li t2, 5; op s2, s3, 1b; 3: sw t2, 0(s4); addi s4, s4, 4
#define BOTH(op) FWD(op); BWD(op)
#define SELF(op) li t2, 0; op s3, s3, 1f; li t2, 1; 1: sw t2, 0(s4); addi s4, s4, 4

    .text
    .globl main
main:
    addi sp, sp, -16
    sw ra, 12(sp)
    la s4, out
    la s0, values
    la s5, values_end
outer:
    lw s2, 0(s0)
    la s1, values
inner:
    lw s3, 0(s1)
    BOTH(beq); BOTH(bne); BOTH(blt); BOTH(bge); BOTH(bltu); BOTH(bgeu)
    # a register against itself
    SELF(beq); SELF(bne); SELF(blt); SELF(bge); SELF(bltu); SELF(bgeu)
    addi s1, s1, 4
    bne s1, s5, inner
    addi s0, s0, 4
    bne s0, s5, outer

    la a0, out
    sub a1, s4, a0
    call emit
    li a0, 0
    lw ra, 12(sp)
    addi sp, sp, 16
    ret
