// The volume top file: reset vector, GDT and the switch to 32-bit flat
// protected mode, then the SEC core.
//
// The CPU starts in real mode at 0xFFFFFFF0 with CS base 0xFFFF0000, so the
// 16-bit code and the GDT live here, at the top of the boot firmware
// volume. The GDT sits in ROM where the CPU cannot set a descriptor's
// accessed bit, so both descriptors carry it preset. RAM needs no set-up
// under QEMU; the stack is placed below 640 KiB. SecCoreEntry (the SEC
// core's entry point) and the volume's place come from the build.

#define CODE32_SELECTOR 0x08
#define DATA32_SELECTOR 0x10
#define STACK_TOP 0x00080000

  .section .reset16, "ax"
  .code16
  .globl Start16
Start16:
  cli
  cld
  // 32-bit operand size: loads the full 32-bit GDT base.
  lgdtl %cs:(GdtPointer - 0xFFFF0000)
  movl %cr0, %eax
  orl $1, %eax  // CR0.PE
  movl %eax, %cr0
  ljmpl $CODE32_SELECTOR, $Start32

  .balign 8
Gdt:
  .quad 0
  // 0x08: code, base 0, limit 4 GiB, 32-bit, execute/read, accessed.
  .quad 0x00CF9B000000FFFF
  // 0x10: data, base 0, limit 4 GiB, 32-bit, read/write, accessed.
  .quad 0x00CF93000000FFFF
GdtEnd:
GdtPointer:
  .word GdtEnd - Gdt - 1
  .long Gdt

  .code32
Start32:
  movw $DATA32_SELECTOR, %ax
  movw %ax, %ds
  movw %ax, %es
  movw %ax, %ss
  movw %ax, %fs
  movw %ax, %gs
  movl $STACK_TOP, %esp
  xorl %ebp, %ebp
  // SecCoreEntry(volume base, volume size); it does not return.
  pushl $BOARD_VOLUME_SIZE
  pushl $BOARD_VOLUME_BASE
  movl $SecCoreEntry, %eax
  call *%eax
1:
  hlt
  jmp 1b

  // First instruction after reset: at 0xFFFFFFF0, 16 bytes up to the top.
  .section .resetvector, "ax"
  .code16
  .globl ResetVector
ResetVector:
  jmp Start16
  .fill 12, 1, 0xF4  // up to 0xFFFFFFFE: lld refuses a section that ends at 4 GiB
