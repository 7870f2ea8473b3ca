/* Tester board: STM32L496ZG, 1 MB flash, 320 KB RAM (SRAM1 256 KB and
 * SRAM2 64 KB, contiguous from 0x20000000). The main stack starts at the
 * top of RAM. The link fails when code or data do not fit, or when the C
 * library heap and main stack reserves no longer fit above the data. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 1024K
  RAM   (xrw) : ORIGIN = 0x20000000, LENGTH = 320K
}

/* Read by the peripheral layer: 0 on the real chip. */
_Board_Emulated = 0;

INCLUDE stm32l4_sections.ld
