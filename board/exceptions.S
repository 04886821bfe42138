// CPU exception stubs of the PEI core: each pushes a dummy error code where
// the CPU pushes none, then its vector, and enters
// BoardException(vector, error, eip) on a fresh stack.
#define STACK_TOP 0x00080000

.macro EXCEPTION_STUB vector, has_error
ExceptionStub\vector:
  .if \has_error == 0
  pushl $0
  .endif
  pushl $\vector
  jmp ExceptionCommon
.endm

  .text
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
  call _BoardException
2:
  hlt
  jmp 2b

  // The table of stub addresses, read when the IDT is built in RAM (COFF:
  // C names carry a leading underscore).
  .section .rdata, "dr"
  .balign 4
  .globl _ExceptionStubs
_ExceptionStubs:
  .irp v, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19
  .long ExceptionStub\v
  .endr
  .globl _ExceptionStubCount
_ExceptionStubCount:
  .long 20
