# Encodings a compiler rarely or never emits: writes to x0, JALR with an odd
# target (bit 0 is cleared) and with rd equal to rs1, JAL/JALR links, FENCE
# and FENCE.I, LUI/AUIPC with extreme immediates, and code that rewrites an
# instruction of its own and then runs it.

    .bss
    .align 4
out:
    .space 1024

#define PUT(reg) sw reg, 0(s4); addi s4, s4, 4

    .text
    .globl main
main:
    addi sp, sp, -16
    sw ra, 12(sp)
    la s4, out

    # x0 ignores every write: ALU, load, LUI, AUIPC, JAL link, JALR link.
    addi x0, x0, 5
    add x0, sp, sp
    lw x0, 12(sp)
    lui x0, 0x12345
    auipc x0, 1
    jal x0, 1f
1:  la t0, 2f
    jalr x0, 0(t0)
2:  mv t2, x0; PUT(t2)
    addi t2, x0, 0; PUT(t2)

    # JALR clears bit 0 of the target; the link is pc + 4.
    la t0, 3f
    addi t0, t0, 1
    jalr ra, 0(t0)
    j 9f               # not reached: the jump goes to 3f
3:  la t2, 3b
    sub t2, ra, t2
    PUT(t2)            # (link - target): a negative distance, the same everywhere
    la t0, 4f
    addi t0, t0, -3
    jalr t0, 3(t0)     # rd == rs1: the target is computed from the old value
4:  la t2, 4b
    sub t2, t0, t2; PUT(t2)
    # A negative offset with an odd base.
    la t1, 5f
    addi t1, t1, 2047
    jalr t1, -2046(t1)
5:  la t2, 5b
    sub t2, t1, t2; PUT(t2)

    # JAL link.
    jal t1, 6f
6:  la t2, 6b
    sub t2, t1, t2; PUT(t2)

    # FENCE variants and FENCE.I do nothing.
    li t2, 11
    fence
    fence rw, rw
    fence i, o
    .word 0x0000100f   # fence.i
    .word 0x8330000f   # fence.tso
    PUT(t2)

    # Rewrite the immediate of an ADDI that already ran, run it again. The
    # section is writable so that qemu maps the code writable as well.
    j rewrite
    .section .rewrite, "awx"
rewrite:
    li s2, 2
7:  addi t2, x0, 1
    PUT(t2)
    la t3, 7b
    lw t4, 0(t3)
    li t5, 0x00100000   # +1 in the immediate field
    add t4, t4, t5
    sw t4, 0(t3)
    .word 0x0000100f   # fence.i
    addi s2, s2, -1
    bnez s2, 7b

    j rewritten
    .text
rewritten:
    # The most negative and positive upper immediates.
    lui t2, 0x80000; PUT(t2)
    lui t2, 0x7ffff; PUT(t2)
    li t2, -2048; PUT(t2)

9:  la a0, out
    sub a1, s4, a0
    call emit
    li a0, 0
    lw ra, 12(sp)
    addi sp, sp, 16
    ret
