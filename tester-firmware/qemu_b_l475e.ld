/* The same image linked for QEMU's b-l475e-iot01a board (STM32L475VG):
 * 1 MB flash, but only SRAM1 (96 KB at 0x20000000) is contiguous there, so
 * RAM and the stack top are placed in it. Everything else is as on the
 * tester board. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 1024K
  RAM   (xrw) : ORIGIN = 0x20000000, LENGTH = 96K
}

/* Read by the peripheral layer: QEMU models neither the flash interface
 * nor the power controller (their registers read 0 and ignore writes), so
 * a read-back of the flash wait states cannot succeed there. */
_Board_Emulated = 1;

INCLUDE stm32l4_sections.ld
