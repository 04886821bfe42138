// The volume top file: reset vector, GDT and the switch to 32-bit flat
// protected mode, the processor check, then the SEC core.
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

// The module and the board are built for P6-class (i686) processors: they
// use CMOV, and the module reads the time-stamp counter. CPUID leaf 1 EDX
// reports both; a processor whose EFLAGS.ID bit cannot be changed has no
// CPUID at all (a 386 or an early 486).
#define EFLAGS_ID 0x00200000
#define CPUID_EDX_TSC 0x00000010
#define CPUID_EDX_CMOV 0x00008000
#define DEBUG_CONSOLE_PORT 0xE9
#define DEBUG_EXIT_PORT 0x501
#define FAIL_CODE 0x2D  // board::kFailCode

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

  // Nothing so far needs more than a 386. Say why on the console and stop,
  // rather than fault on the first CMOV, if the processor is older than P6.
  pushfl
  popl %eax
  movl %eax, %ecx
  xorl $EFLAGS_ID, %eax
  pushl %eax
  popfl
  pushfl
  popl %eax
  pushl %ecx
  popfl
  xorl %ecx, %eax
  testl $EFLAGS_ID, %eax
  jz OldProcessor
  movl $1, %eax
  cpuid
  andl $(CPUID_EDX_TSC | CPUID_EDX_CMOV), %edx
  cmpl $(CPUID_EDX_TSC | CPUID_EDX_CMOV), %edx
  jne OldProcessor

  // SecCoreEntry(volume base, volume size); it does not return.
  pushl $BOARD_VOLUME_SIZE
  pushl $BOARD_VOLUME_BASE
  movl $SecCoreEntry, %eax
  call *%eax
1:
  hlt
  jmp 1b

OldProcessor:
  movl $OldProcessorMessage, %esi
2:
  lodsb
  testb %al, %al
  jz 3f
  outb %al, $DEBUG_CONSOLE_PORT
  jmp 2b
3:
  movw $DEBUG_EXIT_PORT, %dx
  movb $FAIL_CODE, %al
  outb %al, %dx
4:
  cli
  hlt
  jmp 4b

OldProcessorMessage:
  .asciz "board: fail: the processor lacks CPUID, CMOV or the time-stamp counter; the module needs a P6-class (i686) processor\n"

  // First instruction after reset: at 0xFFFFFFF0, 16 bytes up to the top.
  .section .resetvector, "ax"
  .code16
  .globl ResetVector
ResetVector:
  jmp Start16
  .fill 12, 1, 0xF4  // up to 0xFFFFFFFE: lld refuses a section that ends at 4 GiB
