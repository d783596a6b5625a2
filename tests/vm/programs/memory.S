# Loads and stores of every width at every byte offset (aligned and
# misaligned), with positive and negative immediates, sign and zero
# extension, and stores that overlap earlier ones. Emits every loaded value
# and then the final contents of the scratch buffer.

    .data
    .align 4
pattern:
    .byte 0x80, 0x7f, 0xff, 0x00, 0x01, 0xfe, 0x81, 0x7e
    .byte 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0
    .byte 0xa5, 0x5a, 0xc3, 0x3c, 0x0f, 0xf0, 0x99, 0x66
    .byte 0x00, 0x80, 0x00, 0x80, 0xff, 0x7f, 0xff, 0x7f

    .bss
    .align 4
out:
    .space 4096
scratch:
    .space 64

#define PUT(reg) sw reg, 0(s4); addi s4, s4, 4

    .text
    .globl main
main:
    addi sp, sp, -16
    sw ra, 12(sp)
    la s4, out

    # Loads at offsets 0..23 of the pattern, each width.
    la s0, pattern
    li s1, 24
1:
    lb t2, 0(s0); PUT(t2)
    lbu t2, 0(s0); PUT(t2)
    lh t2, 0(s0); PUT(t2)
    lhu t2, 0(s0); PUT(t2)
    lw t2, 0(s0); PUT(t2)
    # the same bytes reached through a negative immediate
    addi t3, s0, 5
    lw t2, -5(t3); PUT(t2)
    lh t2, -4(t3); PUT(t2)
    lbu t2, -3(t3); PUT(t2)
    addi s0, s0, 1
    addi s1, s1, -1
    bnez s1, 1b

    # Stores of each width at every offset 0..7 into a zeroed buffer, each
    # followed by loads of the surrounding words.
    la s0, scratch
    li s1, 0
    li s2, 0x8899aabb
2:
    add t3, s0, s1
    sb s2, 0(t3)
    sh s2, 9(t3)
    sw s2, 19(t3)
    sw s2, 33(t3)
    sh s1, 34(t3)     # partly overwrites the word just stored
    sb s1, -1+36(t3)
    lw t2, 0(s0); PUT(t2)
    lw t2, 8(s0); PUT(t2)
    lw t2, 12(s0); PUT(t2)
    lw t2, 20(s0); PUT(t2)
    lw t2, 36(s0); PUT(t2)
    lhu t2, 10(t3); PUT(t2)
    lh t2, 20(t3); PUT(t2)
    addi s2, s2, 0x111
    addi s1, s1, 1
    li t2, 8
    bne s1, t2, 2b

    # Loading into the base register and storing the base register itself.
    la t3, pattern
    lw t3, 8(t3); PUT(t3)
    la t3, scratch
    sw t3, 48(t3)
    lw t2, 48(t3)
    sub t2, t2, t3; PUT(t2)

    la a0, out
    sub a1, s4, a0
    call emit
    la a0, scratch
    li a1, 64
    call emit
    li a0, 0
    lw ra, 12(sp)
    addi sp, sp, 16
    ret
