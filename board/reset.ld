/* The volume top file's data: the reset code from VTF_BASE (from the build)
   to the reset vector at 0xFFFFFFF0. Code and constants only. */
ENTRY(ResetVector)

SECTIONS
{
  . = VTF_BASE;
  .reset16 : { *(.reset16) *(.text .text.*) }
  ASSERT(. <= 0xFFFFFFF0, "error: the reset code overlaps the reset vector")
  .writable (NOLOAD) : { *(.data .data.* .bss .bss.* COMMON) }
  ASSERT(SIZEOF(.writable) == 0, "error: the reset code has writable data; it runs from ROM")

  . = 0xFFFFFFF0;
  .resetvector : { KEEP(*(.resetvector)) }

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame*) *(.llvm_addrsig) }
}
