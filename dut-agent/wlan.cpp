// NetworkManager queries through libdbus-1 on the shared system-bus
// connection. Every call blocks with the library's default time-out; every
// request, reply, connection reference and list is released on every path.
#include "wlan.h"

#include <dbus/dbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char *const kService = "org.freedesktop.NetworkManager";
const char *const kManagerPath = "/org/freedesktop/NetworkManager";
const char *const kPropertiesInterface = "org.freedesktop.DBus.Properties";
const char *const kManagerInterface = "org.freedesktop.NetworkManager";
const char *const kDeviceInterface = "org.freedesktop.NetworkManager.Device";
const char *const kWirelessInterface = "org.freedesktop.NetworkManager.Device.Wireless";
const char *const kAccessPointInterface = "org.freedesktop.NetworkManager.AccessPoint";
const char *const kNoMemoryForMessage =
    "ERROR: dbus_message_new_method_call - Unable to allocate memory for the message!";

// Writes the error's name and then its message to standard error, and frees
// the record. perror adds the current system error's text to each.
void reportError(DBusError *error) {
  perror(error->name);
  perror(error->message);
  dbus_error_free(error);
}

// Reads a property: Properties.Get(interface, name) on the service's object.
StringList getProperty(const char *path, const char *interface, const char *name) {
  return dbusQuery(kService, path, kPropertiesInterface, "Get", interface, name);
}

// A new string of one character whose code is the byte; byte 0 gives "".
char *byteString(unsigned char value) {
  char text[2] = {static_cast<char>(value), '\0'};
  return strdup(text);
}

// Appends the string arguments: both, only the first, or none when the first
// is absent (a second without a first is never sent).
bool appendArguments(DBusMessage *request, const char *arg1, const char *arg2) {
  if (arg1 == nullptr) return true;
  if (arg2 == nullptr) {
    return dbus_message_append_args(request, DBUS_TYPE_STRING, &arg1, DBUS_TYPE_INVALID);
  }
  return dbus_message_append_args(request, DBUS_TYPE_STRING, &arg1, DBUS_TYPE_STRING, &arg2, DBUS_TYPE_INVALID);
}

// Fills the list from an array of object paths or of bytes; arrays of any
// other element type give no entries.
void convertArray(DBusMessageIter *array, StringList *list) {
  int elementType = dbus_message_iter_get_element_type(array);
  if (elementType != DBUS_TYPE_OBJECT_PATH && elementType != DBUS_TYPE_BYTE) return;
  int count = dbus_message_iter_get_element_count(array);
  if (count <= 0) return;
  list->items = static_cast<char **>(calloc(static_cast<size_t>(count), sizeof(char *)));
  if (list->items == nullptr) return;

  DBusMessageIter element;
  dbus_message_iter_recurse(array, &element);
  while (list->count < static_cast<size_t>(count) && dbus_message_iter_get_arg_type(&element) == elementType) {
    char *entry = nullptr;
    if (elementType == DBUS_TYPE_OBJECT_PATH) {
      const char *value = nullptr;
      dbus_message_iter_get_basic(&element, &value);
      entry = strdup(value);
    } else {
      unsigned char value = 0;
      dbus_message_iter_get_basic(&element, &value);
      entry = byteString(value);
    }
    if (entry == nullptr) return;
    list->items[list->count++] = entry;
    dbus_message_iter_next(&element);
  }
}

// Fills the list from one value: a string or a byte gives one entry, an
// array is converted element by element, anything else gives nothing.
void convertValue(DBusMessageIter *value, StringList *list) {
  switch (dbus_message_iter_get_arg_type(value)) {
    case DBUS_TYPE_STRING: {
      const char *text = nullptr;
      dbus_message_iter_get_basic(value, &text);
      list->items = static_cast<char **>(calloc(1, sizeof(char *)));
      if (list->items == nullptr) return;
      list->items[0] = strdup(text);
      if (list->items[0] != nullptr) list->count = 1;
      return;
    }
    case DBUS_TYPE_BYTE: {
      unsigned char byte = 0;
      dbus_message_iter_get_basic(value, &byte);
      list->items = static_cast<char **>(calloc(1, sizeof(char *)));
      if (list->items == nullptr) return;
      list->items[0] = byteString(byte);
      if (list->items[0] != nullptr) list->count = 1;
      return;
    }
    case DBUS_TYPE_ARRAY:
      convertArray(value, list);
      return;
    default:
      return;
  }
}

// Converts the reply's first argument, looking inside it when it is a
// variant (as Properties.Get answers). No argument gives an empty list.
StringList convertReply(DBusMessage *reply) {
  StringList list = {nullptr, 0};
  DBusMessageIter arguments;
  if (!dbus_message_iter_init(reply, &arguments)) return list;
  if (dbus_message_iter_get_arg_type(&arguments) == DBUS_TYPE_VARIANT) {
    DBusMessageIter content;
    dbus_message_iter_recurse(&arguments, &content);
    convertValue(&content, &list);
  } else {
    convertValue(&arguments, &list);
  }
  if (list.count == 0) stringListFree(&list);
  return list;
}

// A copy of the object path of the device whose "Interface" is exactly
// interfaceName, or null. Devices are tried in NetworkManager's order.
char *findDevicePath(const char *interfaceName) {
  StringList devices = getProperty(kManagerPath, kManagerInterface, "Devices");
  char *found = nullptr;
  for (size_t i = 0; i < devices.count && found == nullptr; ++i) {
    StringList name = getProperty(devices.items[i], kDeviceInterface, "Interface");
    if (name.count > 0 && strcmp(name.items[0], interfaceName) == 0) {
      found = strdup(devices.items[i]);
    }
    stringListFree(&name);
  }
  stringListFree(&devices);
  return found;
}

// Appends the scan options: an a{sv} dictionary with the one entry
// "" -> variant "" (NetworkManager takes an options dictionary; the entry
// carries no option).
bool appendScanOptions(DBusMessage *request) {
  const char *empty = "";
  DBusMessageIter arguments, dict, entry, variant;
  dbus_message_iter_init_append(request, &arguments);
  if (!dbus_message_iter_open_container(&arguments, DBUS_TYPE_ARRAY, "{sv}", &dict)) return false;
  bool ok = dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
            dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &empty) &&
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant) &&
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &empty) &&
            dbus_message_iter_close_container(&entry, &variant) &&
            dbus_message_iter_close_container(&dict, &entry) &&
            dbus_message_iter_close_container(&arguments, &dict);
  if (!ok) {
    dbus_message_iter_abandon_container_if_open(&entry, &variant);
    dbus_message_iter_abandon_container_if_open(&dict, &entry);
    dbus_message_iter_abandon_container_if_open(&arguments, &dict);
  }
  return ok;
}

// Device.Wireless.RequestScan on the device; true when NetworkManager
// accepted it. The reply carries nothing and is dropped unread.
bool requestScan(const char *devicePath) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection *connection = dbus_bus_get(DBUS_BUS_SYSTEM, &error);
  if (connection == nullptr) {
    reportError(&error);
    return false;
  }
  DBusMessage *request = dbus_message_new_method_call(kService, devicePath, kWirelessInterface, "RequestScan");
  if (request == nullptr) {
    dbus_connection_unref(connection);
    perror(kNoMemoryForMessage);
    return false;
  }
  if (!appendScanOptions(request)) {
    dbus_message_unref(request);
    dbus_connection_unref(connection);
    return false;
  }
  DBusMessage *reply = dbus_connection_send_with_reply_and_block(connection, request, -1, &error);
  dbus_message_unref(request);
  dbus_connection_unref(connection);
  if (reply == nullptr) {
    reportError(&error);
    return false;
  }
  dbus_message_unref(reply);
  return true;
}

// The SSID as the first characters of the entries joined in order; it thus
// ends at the first zero byte. Null only when out of memory.
char *joinSsid(const StringList *bytes) {
  char *ssid = static_cast<char *>(calloc(bytes->count + 1, 1));
  if (ssid == nullptr) return nullptr;
  for (size_t i = 0; i < bytes->count; ++i) ssid[i] = bytes->items[i][0];
  return ssid;
}

// Raises *strength to the access point's "Strength" byte, read unsigned.
void raiseToStrength(const char *accessPoint, int32_t *strength) {
  StringList value = getProperty(accessPoint, kAccessPointInterface, "Strength");
  if (value.count > 0) {
    int32_t candidate = static_cast<unsigned char>(value.items[0][0]);
    if (candidate > *strength) *strength = candidate;
  }
  stringListFree(&value);
}

}  // namespace

void stringListFree(StringList *list) {
  for (size_t i = 0; i < list->count; ++i) free(list->items[i]);
  free(list->items);
  list->items = nullptr;
  list->count = 0;
}

StringList dbusQuery(const char *destination, const char *path, const char *interface, const char *method,
                     const char *arg1, const char *arg2) {
  StringList empty = {nullptr, 0};
  DBusError error;
  dbus_error_init(&error);
  DBusConnection *connection = dbus_bus_get(DBUS_BUS_SYSTEM, &error);
  if (connection == nullptr) {
    reportError(&error);
    return empty;
  }
  DBusMessage *request = dbus_message_new_method_call(destination, path, interface, method);
  if (request == nullptr) {
    dbus_connection_unref(connection);
    perror(kNoMemoryForMessage);
    return empty;
  }
  if (!appendArguments(request, arg1, arg2)) {
    dbus_message_unref(request);
    dbus_connection_unref(connection);
    return empty;
  }
  DBusMessage *reply = dbus_connection_send_with_reply_and_block(connection, request, -1, &error);
  if (reply == nullptr) {
    reportError(&error);
    dbus_message_unref(request);
    dbus_connection_unref(connection);
    return empty;
  }
  StringList list = convertReply(reply);
  dbus_message_unref(request);
  dbus_message_unref(reply);
  dbus_connection_unref(connection);
  return list;
}

bool wlanInterfaceExists(const char *interfaceName) {
  char *devicePath = findDevicePath(interfaceName);
  bool exists = devicePath != nullptr;
  free(devicePath);
  return exists;
}

bool wlanFindAccessPoint(const char *interfaceName, const char *ssid, int32_t *strength) {
  char *devicePath = findDevicePath(interfaceName);
  if (devicePath == nullptr) return false;
  if (!requestScan(devicePath)) {
    free(devicePath);
    return false;
  }
  StringList accessPoints = getProperty(devicePath, kWirelessInterface, "AccessPoints");
  free(devicePath);
  if (accessPoints.count == 0) return false;

  *strength = -1;
  for (size_t i = 0; i < accessPoints.count; ++i) {
    StringList bytes = getProperty(accessPoints.items[i], kAccessPointInterface, "Ssid");
    char *name = joinSsid(&bytes);
    stringListFree(&bytes);
    if (name != nullptr && strcmp(name, ssid) == 0) raiseToStrength(accessPoints.items[i], strength);
    free(name);
  }
  stringListFree(&accessPoints);
  return *strength >= 0;
}
