// The tester's catalogue: every supported model, indexed by model number.
#include "device.h"
#include "deviceKallistra6ull.h"
#include "deviceKallistra6ullWlan.h"
#include "deviceKallistra8mm.h"
#include "deviceKallistra8mmWlan.h"
#include "deviceKallistraRt1176.h"
#include "deviceQuenmark8mp.h"
#include "deviceQuenmark8mpWlan.h"
#include "deviceToravel6ull.h"
#include "deviceToravel6ullNoEth.h"
#include "deviceToravel6ullWlan.h"
#include "deviceToravel6ullWlanNoEth.h"

// Maps a model number to its record by position alone, with getDevice as the bounds-checked way
// in; reordering the entries would give a DUT another model's pins and steps.
const Device_t *const devices[DEVICE_COUNT] = {
    &deviceKallistra6ull,          // 0
    &deviceKallistra6ullWlan,      // 1
    &deviceKallistra8mm,           // 2
    &deviceKallistra8mmWlan,       // 3
    &deviceToravel6ull,            // 4
    &deviceToravel6ullWlan,        // 5
    &deviceToravel6ullNoEth,       // 6
    &deviceToravel6ullWlanNoEth,   // 7
    &deviceKallistraRt1176ram128,  // 8
    &deviceKallistraRt1176ram64,   // 9
    &deviceKallistraRt1176ram32,   // 10
    &deviceKallistraRt1176noram,   // 11
    &deviceQuenmark8mp,            // 12
    &deviceQuenmark8mpWlan,        // 13
};

const Device_t *getDevice(uint8_t deviceType) {
  // The parameter is unsigned, so one upper bound is enough: 13 yields the last entry, while 14 to
  // 255 yield null, which a caller must check before use.
  if (deviceType > DEVICE_COUNT - 1) {
    return nullptr;
  }
  return devices[deviceType];
}
