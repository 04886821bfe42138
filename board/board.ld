/* The board's part of the flash image: the top of the 4 GiB space, ending
   with the reset vector. Everything here is code or constants; the link
   fails when any writable data appears. */
ENTRY(ResetVector)

/* BOARD_BASE comes from the build (--defsym), which also places the
   firmware volume below it. */

SECTIONS
{
  . = BOARD_BASE;
  .text : {
    *(.text.start32)
    *(.text .text.*)
    *(.text.exceptions)
  }
  .rodata : { *(.rodata .rodata.*) }
  ASSERT(. <= 0xFFFFF000, "error: the board code overlaps the 16-bit start-up code")
  .writable (NOLOAD) : { *(.data .data.* .bss .bss.* COMMON .tdata .tdata.* .tbss .tbss.* .init_array* .ctors* .fini_array* .dtors*) }
  ASSERT(SIZEOF(.writable) == 0, "error: the board has writable data or static constructors; it runs from ROM")

  /* 16-bit code and the GDT, reached with CS base 0xFFFF0000. */
  . = 0xFFFFF000;
  .reset16 : { *(.reset16) }
  ASSERT(. <= 0xFFFFFFF0, "error: 16-bit start-up code overlaps the reset vector")

  . = 0xFFFFFFF0;
  .resetvector : { KEEP(*(.resetvector)) }

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame*) *(.llvm_addrsig) }
}
