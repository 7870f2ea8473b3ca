// A board run outside test mode, as the simulator program runs it: the
// process ends with the board. Scenario "halt": a task fails a kernel
// assertion at 30 ms; "poweroff": the board is switched off at 50 ms.
// Both leave a 128-byte block allocated at 20 ms and free it again.
#include <string.h>

#include "FreeRTOS.h"
#include "cmsis_os2.h"
#include "hostBoard.h"
#include "task.h"

namespace {

bool haltScenario;

void worker(void *) {
  osDelay(20);
  void *block = pvPortMalloc(120);
  osDelay(5);
  vPortFree(block);
  osDelay(5);
  configASSERT(!haltScenario);
  for (;;) {
    osDelay(1000);
  }
}

}  // namespace

int main(int argc, char **argv) {
  haltScenario = argc > 1 && strcmp(argv[1], "halt") == 0;
  hostClockSetMode(HOST_CLOCK_VIRTUAL);
  if (!haltScenario) {
    hostPowerOffAtMs(50);
  }
  osKernelInitialize();
  osThreadAttr_t attr = {};
  attr.name = "worker";
  attr.stack_size = 128;
  attr.priority = osPriorityLow;
  osThreadNew(worker, nullptr, &attr);
  osKernelStart();
  return 1;
}
