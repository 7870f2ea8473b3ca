// GPIO part of our peripheral-library layer: the port register block, the
// port objects, the pin masks and the calls that Core makes.
#pragma once

#include <stdint.h>

// One GPIO port's registers, in the chip's order. On the board the ports are
// the memory-mapped blocks; on the simulated board they are plain objects
// that the simulator reads and updates (IDR follows the pin header).
typedef struct GPIO_TypeDef {
  volatile uint32_t MODER;
  volatile uint32_t OTYPER;
  volatile uint32_t OSPEEDR;
  volatile uint32_t PUPDR;
  volatile uint32_t IDR;
  volatile uint32_t ODR;
  volatile uint32_t BSRR;
  volatile uint32_t LCKR;
  volatile uint32_t AFR[2];
  volatile uint32_t BRR;
  volatile uint32_t ASCR;
} GPIO_TypeDef;

#if defined(PLATFORM_HOST)
// Ports A..H of the simulated board, index 0 is port A.
extern GPIO_TypeDef hostGpioPorts[8];
#define GPIOA (&hostGpioPorts[0])
#define GPIOB (&hostGpioPorts[1])
#define GPIOC (&hostGpioPorts[2])
#define GPIOD (&hostGpioPorts[3])
#define GPIOE (&hostGpioPorts[4])
#define GPIOF (&hostGpioPorts[5])
#define GPIOG (&hostGpioPorts[6])
#define GPIOH (&hostGpioPorts[7])
#else
#define GPIOA ((GPIO_TypeDef *)0x48000000UL)
#define GPIOB ((GPIO_TypeDef *)0x48000400UL)
#define GPIOC ((GPIO_TypeDef *)0x48000800UL)
#define GPIOD ((GPIO_TypeDef *)0x48000C00UL)
#define GPIOE ((GPIO_TypeDef *)0x48001000UL)
#define GPIOF ((GPIO_TypeDef *)0x48001400UL)
#define GPIOG ((GPIO_TypeDef *)0x48001800UL)
#define GPIOH ((GPIO_TypeDef *)0x48001C00UL)
#endif

#define GPIO_PIN_0 ((uint16_t)0x0001)
#define GPIO_PIN_1 ((uint16_t)0x0002)
#define GPIO_PIN_2 ((uint16_t)0x0004)
#define GPIO_PIN_3 ((uint16_t)0x0008)
#define GPIO_PIN_4 ((uint16_t)0x0010)
#define GPIO_PIN_5 ((uint16_t)0x0020)
#define GPIO_PIN_6 ((uint16_t)0x0040)
#define GPIO_PIN_7 ((uint16_t)0x0080)
#define GPIO_PIN_8 ((uint16_t)0x0100)
#define GPIO_PIN_9 ((uint16_t)0x0200)
#define GPIO_PIN_10 ((uint16_t)0x0400)
#define GPIO_PIN_11 ((uint16_t)0x0800)
#define GPIO_PIN_12 ((uint16_t)0x1000)
#define GPIO_PIN_13 ((uint16_t)0x2000)
#define GPIO_PIN_14 ((uint16_t)0x4000)
#define GPIO_PIN_15 ((uint16_t)0x8000)
#define GPIO_PIN_All ((uint16_t)0xFFFF)

// Init modes: bits 1..0 are the MODER field, bit 4 the output type.
#define GPIO_MODE_INPUT 0x00000000u
#define GPIO_MODE_OUTPUT_PP 0x00000001u
#define GPIO_MODE_AF_PP 0x00000002u
#define GPIO_MODE_ANALOG 0x00000003u
#define GPIO_MODE_OUTPUT_OD 0x00000011u
#define GPIO_MODE_AF_OD 0x00000012u

#define GPIO_NOPULL 0x00000000u
#define GPIO_PULLUP 0x00000001u
#define GPIO_PULLDOWN 0x00000002u

#define GPIO_SPEED_FREQ_LOW 0x00000000u
#define GPIO_SPEED_FREQ_MEDIUM 0x00000001u
#define GPIO_SPEED_FREQ_HIGH 0x00000002u
#define GPIO_SPEED_FREQ_VERY_HIGH 0x00000003u

typedef struct {
  uint32_t Pin;
  uint32_t Mode;
  uint32_t Pull;
  uint32_t Speed;
  uint32_t Alternate;
} GPIO_InitTypeDef;

typedef enum {
  GPIO_PIN_RESET = 0,
  GPIO_PIN_SET = 1,
} GPIO_PinState;

#ifdef __cplusplus
extern "C" {
#endif
// Sets up every pin of Init->Pin on the port: mode, pull, speed, alternate.
void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *Init);
// Level of one input (GPIO_Pin is a one-bit mask).
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
#ifdef __cplusplus
}
#endif

// Alternate functions of the UART pins (GPIO_InitTypeDef.Alternate).
#define GPIO_AF7_USART1 0x07u
#define GPIO_AF8_UART4 0x08u
