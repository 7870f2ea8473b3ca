// The device catalogue as the station reads it: the tester's whole table of
// models, compiled in from common/ (without the tester's ports).
#pragma once

#include <string>

#include "device.h"

namespace station {

// The model whose name the tester prints as `name`; -1 when none has it.
int catalogueModelByName(const std::string &name);

// The model a line names by its number (0-13) or its catalogue name; -1
// when none is.
int catalogueModelByText(const std::string &text);

// The record of model `number`, null outside 0..13.
const Device_t *catalogueModel(int number);

}  // namespace station
