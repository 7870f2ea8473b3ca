// NetworkManager queries over the D-Bus system bus: whether a network device
// with a given interface name exists, and how strong the strongest access
// point with a given SSID is on that device.
#pragma once

#include <stddef.h>
#include <stdint.h>

// An ordered list of strings owned by the caller; release it with
// stringListFree. Empty (items null, count 0) when a query failed or its
// reply held nothing usable.
struct StringList {
  char **items;
  size_t count;
};

// Frees every string and the array, and leaves the list empty.
void stringListFree(StringList *list);

// One blocking method call on the system bus with up to two string
// arguments (null = absent; arg2 is sent only together with arg1). The first
// reply argument (a variant, as Properties.Get returns it) becomes the list:
// a string gives one copy, a byte one one-character string (byte 0 gives ""),
// an array of object paths one entry per path, an array of bytes one entry
// per byte; anything else gives no entries. D-Bus errors are written to
// standard error.
StringList dbusQuery(const char *destination, const char *path, const char *interface, const char *method,
                     const char *arg1, const char *arg2);

// True when NetworkManager has a device whose interface name is exactly
// interfaceName; false on every failure.
bool wlanInterfaceExists(const char *interfaceName);

// Asks the device of interfaceName to scan, then reads its access points at
// once. When the access points were read, *strength becomes the highest
// signal strength (0..255) among those whose SSID is exactly ssid, or -1 when
// none had its strength read; otherwise *strength is left as it was.
// True exactly when *strength was set to 0 or more.
bool wlanFindAccessPoint(const char *interfaceName, const char *ssid, int32_t *strength);
