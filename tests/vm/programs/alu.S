# Register-register and register-immediate arithmetic, shifts and the M
# extension over every pair of a table of edge values (zero, one, minus one,
# the extremes of int32, shift amounts around 31/32, mixed bit patterns).
# Each result is stored in order and the whole buffer is emitted.

    .data
    .align 4
values:
    .word 0, 1, 2, 3, -1, -2, -3, 7
    .word 0x7fffffff, 0x80000000, 0x80000001, 0xfffffffe
    .word 31, 32, 33, 63, 0x12345678, 0xdeadbeef, 0x0000ffff, 0xffff0000
    .word 0x00008000, 0xffff8000, 0x55555555, 0xaaaaaaaa
values_end:

    .bss
    .align 4
out:
    .space 80000
out_end:

#define RR(op) op t2, s2, s3; sw t2, 0(s4); addi s4, s4, 4
#define RI(op, imm) op t2, s2, imm; sw t2, 0(s4); addi s4, s4, 4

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
    RR(add); RR(sub); RR(sll); RR(slt); RR(sltu); RR(xor); RR(srl); RR(sra); RR(or); RR(and)
    RR(mul); RR(mulh); RR(mulhsu); RR(mulhu); RR(div); RR(divu); RR(rem); RR(remu)
    # same register as both operands and as destination
    mv t3, s3
    mul t3, t3, t3; sw t3, 0(s4); addi s4, s4, 4
    addi s1, s1, 4
    bne s1, s5, inner

    RI(addi, 0); RI(addi, 1); RI(addi, -1); RI(addi, 2047); RI(addi, -2048); RI(addi, 0x555)
    RI(slti, 0); RI(slti, 1); RI(slti, -1); RI(slti, 2047); RI(slti, -2048)
    RI(sltiu, 0); RI(sltiu, 1); RI(sltiu, -1); RI(sltiu, 2047); RI(sltiu, -2048)
    RI(xori, -1); RI(xori, 0x7ff); RI(xori, -0x556)
    RI(ori, -1); RI(ori, 0x7ff); RI(ori, -0x556); RI(ori, 0)
    RI(andi, -1); RI(andi, 0x7ff); RI(andi, -0x556); RI(andi, 0)
    RI(slli, 0); RI(slli, 1); RI(slli, 15); RI(slli, 16); RI(slli, 31)
    RI(srli, 0); RI(srli, 1); RI(srli, 15); RI(srli, 16); RI(srli, 31)
    RI(srai, 0); RI(srai, 1); RI(srai, 15); RI(srai, 16); RI(srai, 31)
    addi s0, s0, 4
    bne s0, s5, outer

    # upper immediates and pc-relative values
    lui t2, 0xfffff; sw t2, 0(s4); addi s4, s4, 4
    lui t2, 0x80000; sw t2, 0(s4); addi s4, s4, 4
    lui t2, 1; sw t2, 0(s4); addi s4, s4, 4
1:  auipc t2, 0; la t3, 1b; sub t2, t2, t3; sw t2, 0(s4); addi s4, s4, 4
2:  auipc t2, 0x12345; la t3, 2b; sub t2, t2, t3; sw t2, 0(s4); addi s4, s4, 4
3:  auipc t2, 0xfffff; la t3, 3b; sub t2, t2, t3; sw t2, 0(s4); addi s4, s4, 4

    la a0, out
    sub a1, s4, a0
    call emit
    li a0, 0
    lw ra, 12(sp)
    addi sp, sp, 16
    ret
