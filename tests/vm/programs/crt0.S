# Start-up shared by the test programs. The same ELF file runs under
# qemu-riscv32 (Linux user mode) and under our machine with a test host that
# speaks the two Linux calls used here: write (a7 = 64) and exit (a7 = 93).
    .section .text.start, "ax"
    .globl _start
_start:
    la sp, __stack_top
    call main
    li a7, 93          # exit(main's result)
    ecall
1:  j 1b

    .text
# emit(const void* data, unsigned length): writes the bytes to standard output.
    .globl emit
emit:
    mv a2, a1
    mv a1, a0
    li a0, 1
    li a7, 64
    ecall
    ret
