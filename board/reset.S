// Reset vector, GDT and the switch to 32-bit flat protected mode.
//
// The CPU starts in real mode at 0xFFFFFFF0 with CS base 0xFFFF0000, so the
// 16-bit code and the GDT live in the top 64 KiB of the flash image. The GDT
// sits in ROM where the CPU cannot set a descriptor's accessed bit, so both
// descriptors carry it preset. RAM needs no set-up under QEMU; the stack is
// placed below 640 KiB.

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

  .section .text.start32, "ax"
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
  call BoardMain
1:
  hlt
  jmp 1b

// CPU exception stubs: each pushes a dummy error code where the CPU pushes
// none, then its vector, and enters BoardException(vector, error, eip).
.macro EXCEPTION_STUB vector, has_error
  .globl ExceptionStub\vector
ExceptionStub\vector:
  .if \has_error == 0
  pushl $0
  .endif
  pushl $\vector
  jmp ExceptionCommon
.endm

  .section .text.exceptions, "ax"
  EXCEPTION_STUB 0, 0
  EXCEPTION_STUB 1, 0
  EXCEPTION_STUB 2, 0
  EXCEPTION_STUB 3, 0
  EXCEPTION_STUB 4, 0
  EXCEPTION_STUB 5, 0
  EXCEPTION_STUB 6, 0
  EXCEPTION_STUB 7, 0
  EXCEPTION_STUB 8, 1
  EXCEPTION_STUB 9, 0
  EXCEPTION_STUB 10, 1
  EXCEPTION_STUB 11, 1
  EXCEPTION_STUB 12, 1
  EXCEPTION_STUB 13, 1
  EXCEPTION_STUB 14, 1
  EXCEPTION_STUB 15, 0
  EXCEPTION_STUB 16, 0
  EXCEPTION_STUB 17, 1
  EXCEPTION_STUB 18, 0
  EXCEPTION_STUB 19, 0

ExceptionCommon:
  // Stack: vector, error code, EIP, CS, EFLAGS.
  movl $STACK_TOP, %eax
  movl 0(%esp), %ecx
  movl 4(%esp), %edx
  movl 8(%esp), %ebx
  movl %eax, %esp  // a fresh stack, whatever state the fault left
  pushl %ebx
  pushl %edx
  pushl %ecx
  call BoardException
2:
  hlt
  jmp 2b

  // The table of stub addresses, read when the IDT is built in RAM.
  .section .rodata.exceptions, "a"
  .balign 4
  .globl ExceptionStubs
ExceptionStubs:
  .irp v, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19
  .long ExceptionStub\v
  .endr
  .globl ExceptionStubCount
ExceptionStubCount:
  .long 20

  // First instruction after reset: at 0xFFFFFFF0, 16 bytes up to the top.
  .section .resetvector, "ax"
  .code16
  .globl ResetVector
ResetVector:
  jmp Start16
  .fill 12, 1, 0xF4  // up to 0xFFFFFFFE: lld refuses a section that ends at 4 GiB
