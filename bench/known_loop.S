@ A loop of a known length for checking bench/insn_count.c: COUNT turns of two
@ instructions, then exit: 2 * COUNT + 4 instructions in all.
        .syntax unified
        .arm
        .global _start
_start:
        ldr     r0, =COUNT
1:      subs    r0, r0, #1
        bne     1b
        mov     r0, #0
        mov     r7, #1          @ exit
        svc     #0
