/* Placement shared by the board's and the emulator's linker scripts: they
 * give MEMORY (FLASH, RAM) and _Board_Emulated, this file the rest.
 *
 * Flash: vector table, code, constants (the device catalogue is const and
 * stays here), constructor tables, the initial values of .data.
 * RAM:   .data, .bss (the kernel heap and the kernel's static task memory
 *        are in it), then the C library heap reserve and the main stack
 *        reserve; the main stack itself grows down from the top of RAM. */
ENTRY(Reset_Handler)

_Min_Heap_Size  = 0x200;   /* C library heap reserve (_sbrk) */
_Min_Stack_Size = 0x400;   /* main stack: start-up, main, then interrupts */

_estack = ORIGIN(RAM) + LENGTH(RAM);

SECTIONS
{
  .isr_vector :
  {
    . = ALIGN(4);
    KEEP(*(.isr_vector))
    . = ALIGN(4);
  } >FLASH

  .text :
  {
    . = ALIGN(4);
    *(.text)
    *(.text*)
    *(.glue_7)
    *(.glue_7t)
    *(.eh_frame)
    KEEP(*(.init))
    KEEP(*(.fini))
    . = ALIGN(4);
    _etext = .;
  } >FLASH

  .rodata :
  {
    . = ALIGN(4);
    *(.rodata)
    *(.rodata*)
    . = ALIGN(4);
  } >FLASH

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } >FLASH
  .ARM :
  {
    __exidx_start = .;
    *(.ARM.exidx*)
    __exidx_end = .;
  } >FLASH

  .preinit_array :
  {
    PROVIDE_HIDDEN(__preinit_array_start = .);
    KEEP(*(.preinit_array*))
    PROVIDE_HIDDEN(__preinit_array_end = .);
  } >FLASH
  .init_array :
  {
    PROVIDE_HIDDEN(__init_array_start = .);
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    PROVIDE_HIDDEN(__init_array_end = .);
  } >FLASH
  .fini_array :
  {
    PROVIDE_HIDDEN(__fini_array_start = .);
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array*))
    PROVIDE_HIDDEN(__fini_array_end = .);
  } >FLASH

  /* Reset_Handler copies [_sdata, _edata) from _sidata. */
  _sidata = LOADADDR(.data);
  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data)
    *(.data*)
    . = ALIGN(4);
    _edata = .;
  } >RAM AT> FLASH

  /* Reset_Handler zeroes [_sbss, _ebss). */
  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    _sbss = .;
    __bss_start__ = _sbss;
    *(.bss)
    *(.bss*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
    __bss_end__ = _ebss;
  } >RAM

  /* Only a reserve: the link fails with "region RAM overflowed" when the
   * two reserves no longer fit between the data and the top of RAM. The
   * C library heap grows from _end (see _sbrk). */
  ._user_heap_stack (NOLOAD) :
  {
    . = ALIGN(8);
    PROVIDE(end = .);
    PROVIDE(_end = .);
    . = . + _Min_Heap_Size;
    . = . + _Min_Stack_Size;
    . = ALIGN(8);
  } >RAM

  ASSERT(_end + _Min_Heap_Size + _Min_Stack_Size <= _estack,
         "C library heap and main stack reserves do not fit in RAM")

  .ARM.attributes 0 : { *(.ARM.attributes) }
}
