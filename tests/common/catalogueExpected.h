// What the catalogue must hold, written out a second time by hand so that the
// suites compare the compiled tables with an independent copy. Shared by the
// tester-build and the agent-build suites; it uses no catalogue type, because
// the two builds lay the records out differently.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace expected {

// One row as the board's wiring list states it.
struct Row {
  std::string testerPin;  // "PA4"
  uint32_t dutPin;
  uint32_t dutGpio;
  std::string dutPinName;
};

inline bool operator==(const Row &a, const Row &b) {
  return a.testerPin == b.testerPin && a.dutPin == b.dutPin && a.dutGpio == b.dutGpio &&
         a.dutPinName == b.dutPinName;
}

inline std::ostream &operator<<(std::ostream &os, const Row &r) {
  return os << r.testerPin << " " << r.dutPin << " " << r.dutGpio << " " << r.dutPinName;
}

// Parses lines of "testerPin dutPin dutGpio dutPinName"; blank lines are skipped.
inline std::vector<Row> parseRows(const char *text) {
  std::vector<Row> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Row r{};
    if (fields >> r.testerPin >> r.dutPin >> r.dutGpio >> r.dutPinName) {
      rows.push_back(r);
    }
  }
  return rows;
}

// Splits "PA15" into port index (A = 0) and bit number; false when malformed.
inline bool parseTesterPin(const std::string &name, int *port, int *bit) {
  if (name.size() < 3 || name.size() > 4 || name[0] != 'P' || name[1] < 'A' || name[1] > 'G') {
    return false;
  }
  int value = 0;
  for (size_t i = 2; i < name.size(); i++) {
    if (name[i] < '0' || name[i] > '9') {
      return false;
    }
    value = value * 10 + (name[i] - '0');
  }
  if (value > 15 || (name.size() == 4 && name[2] == '0')) {
    return false;
  }
  *port = name[1] - 'A';
  *bit = value;
  return true;
}

// Step codes by name, as the link carries them.
struct StepName {
  const char *name;
  unsigned code;
};
inline constexpr StepName kStepNames[] = {
    {"BOOT", 1}, {"SERIAL_PING", 2}, {"GPIO", 3}, {"WLAN", 4}, {"BLUETOOTH", 5},
    {"USB", 6},  {"SDRAM", 7},       {"PCIE", 8}, {"ETH", 9},  {"FINISH", 10},
};

// "BOOT SERIAL_PING ..." to codes; an unknown name becomes 0 so that the
// comparison fails visibly.
inline std::vector<unsigned> stepCodes(const char *list) {
  std::vector<unsigned> codes;
  std::istringstream in(list);
  std::string word;
  while (in >> word) {
    unsigned code = 0;
    for (const StepName &s : kStepNames) {
      if (word == s.name) {
        code = s.code;
      }
    }
    codes.push_back(code);
  }
  return codes;
}

struct Model {
  unsigned number;
  const char *name;
  uint32_t pinCount;
  const char *steps;
};

inline constexpr Model kModels[] = {
    {0, "Kallistra-6ULL", 100, "BOOT SERIAL_PING GPIO USB SDRAM FINISH"},
    {1, "Kallistra-6ULL-WLAN", 80, "BOOT SERIAL_PING GPIO WLAN BLUETOOTH USB SDRAM FINISH"},
    {2, "Kallistra-8MM", 69, "BOOT SERIAL_PING GPIO USB SDRAM PCIE FINISH"},
    {3, "Kallistra-8MM-WLAN", 69, "BOOT SERIAL_PING GPIO WLAN BLUETOOTH USB SDRAM PCIE FINISH"},
    {4, "Toravel-6ULL", 94, "BOOT SERIAL_PING GPIO USB ETH SDRAM FINISH"},
    {5, "Toravel-6ULL-WLAN", 79, "BOOT SERIAL_PING GPIO WLAN BLUETOOTH ETH USB SDRAM FINISH"},
    {6, "Toravel-6ULL-NOETH", 96, "BOOT SERIAL_PING GPIO USB SDRAM FINISH"},
    {7, "Toravel-6ULL-WLAN-NOETH", 81, "BOOT SERIAL_PING GPIO WLAN BLUETOOTH USB SDRAM FINISH"},
    {8, "Kallistra-RT1176-128M", 82, "BOOT SERIAL_PING GPIO USB SDRAM FINISH"},
    {9, "Kallistra-RT1176-64M", 82, "BOOT SERIAL_PING GPIO USB SDRAM FINISH"},
    {10, "Kallistra-RT1176-32M", 82, "BOOT SERIAL_PING GPIO USB SDRAM FINISH"},
    {11, "Kallistra-RT1176-NORAM", 82, "BOOT SERIAL_PING GPIO USB FINISH"},
    {12, "Quenmark-8MP", 86, "BOOT SERIAL_PING GPIO USB SDRAM PCIE FINISH"},
    {13, "Quenmark-8MP-WLAN", 86, "BOOT SERIAL_PING GPIO WLAN BLUETOOTH USB SDRAM PCIE FINISH"},
};

inline void PrintTo(const Model &m, std::ostream *os) { *os << "model " << m.number << " " << m.name; }

// The tester inputs that start-up configures, as port masks A..G.
inline constexpr uint16_t kConfiguredInputs[7] = {0x99FC, 0xFFFF, 0x3FFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};

// The Quenmark-8MP wiring, both models, in table order.
inline constexpr char kQuenmarkRows[] = R"(
PA4 173 111 ENET2-TXD3
PA5 175 101 ENET2-MDIO
PA6 177 100 ENET2-MDC
PA7 179 114 ENET2-RST
PA8 48 137 SPI1-CS0
PA11 46 139 SPI2-MOSI
PA12 44 140 SPI2-MISO
PA15 42 138 SPI2-SCLK
PB0 185 97 ENET2-EV0-OUT
PB1 187 96 ENET2-EV0-IN
PB2 193 116 ENET1-INT
PB3 27 127 SAI3-TXFS
PB4 29 126 SAI3-RXD
PB5 31 125 SAI3-RXC
PB6 33 124 SAI3-RXFS
PB8 49 92 HDMI-CEC
PB9 73 43 SD1-DQS
PB10 229 87 GPIO3.23
PB11 231 86 GPIO3.22
PC0 165 112 ENET2-TXC-CTL
PC1 167 108 ENET2-TXD0
PC2 169 109 ENET2-TXD1
PC3 171 110 ENET2-TXD2
PC4 181 99 ENET2-EV1-OUT
PC5 183 98 ENET2-EV1-IN
PC6 128 8 GPIO1.08
PC7 54 135 SPI1-MOSI
PC8 52 136 SPI1-MISO
PC9 50 134 SPI1-SCLK
PC10 40 141 SPI2-CS0
PC11 32 153 UART2-TXD
PC12 30 152 UART2-RXD
PC13 91 32 SD1-CLK
PD0 20 150 GPIO5.22
PD1 16 133 GPIO5.05
PD2 14 123 CAN2-RX
PD3 12 122 CAN2-TX
PD4 10 132 CAN1-RX
PD5 8 131 CAN1-TX
PD14 148 6 GPIO1.06
PD15 146 5 GPIO1.05
PE0 75 42 SD1-CD
PE1 77 41 SD1-DATA7
PE2 79 40 SD1-DATA6
PE3 81 39 SD1-DATA5
PE4 83 38 SD1-DATA4
PE5 85 35 SD1-DATA1
PE6 87 34 SD1-DATA0
PE7 211 22 ENET1-TX-CTL
PE8 213 21 ENET1-TXD0
PE9 215 20 ENET1-TXD1
PE10 217 19 ENET1-TXD2
PE11 219 18 ENET1-TXD3
PE12 221 17 ENET1-MDIO
PE13 223 16 ENET1-MDC
PE15 227 88 GPIO3.24
PF0 93 33 SD1-CMD
PF1 95 37 SD1-DATA3
PF2 97 36 SD1-DATA2
PF3 147 115 ENET2-INT
PF4 149 107 ENET2-RXC
PF5 151 106 ENET2-RX-CTL
PF6 153 102 ENET2-RXD0
PF7 155 103 ENET2-RXD1
PF8 157 104 ENET2-RXD2
PF9 159 105 ENET2-RXD3
PF10 163 113 ENET2-TXC
PF11 195 25 ENET1-RXC
PF12 197 24 ENET1-RXC-CTL
PF13 199 26 ENET1-RXD0
PF14 201 27 ENET1-RXD1
PF15 203 28 ENET1-RXD2
PG0 205 29 ENET1-RXD3
PG1 209 23 ENET1-TXC
PG2 144 4 GPIO1.04
PG3 140 7 GPIO1.07
PG4 138 11 GPIO1.11
PG5 136 1 GPIO1.01
PG6 134 10 GPIO1.10
PG7 132 0 GPIO1.00
PG8 130 9 GPIO1.09
PG11 13 145 I2C2-SDA
PG12 15 144 I2C2-SCL
PG13 19 130 SAI3-MCLK
PG14 23 129 SAI3-TXD
PG15 25 128 SAI3-TXC
)";

// The QSPI flash lines of every Toravel model; the only rows with a pull-up.
inline constexpr char kToravelPullupRows[] = R"(
PD9 45101 112 QSPI-CS0
PD10 47101 108 QSPI-D0
PD11 49101 109 QSPI-D1
PD12 43101 107 QSPI-CLK
PE2 51101 110 QSPI-D2
PE3 53101 111 QSPI-D3
PE4 55101 106 QSPI-DQS
)";

}  // namespace expected
