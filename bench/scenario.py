"""What every DUT of the bench lays out the same way: the models the real
agent serves, the test AP, the media and their states, the WLAN links and
the BlueZ stand-ins whose behaviour the scenario chooses.

The sandbox (bench/simdut), the kernel guest (bench/kerneldut) and the
stand-in (bench/protodut) read these; the bench's command line offers
their choices.
"""

TEST_SSID = "Brenvik-WLAN-test"
WLAN_MODEL = 13
PLAIN_MODEL = 12
AGENT_MODELS = (PLAIN_MODEL, WLAN_MODEL)  # the models the real agent serves

# The media by the agent's names, at the paths the module's udev gives them.
MEDIA_PATHS = {
    "usb1": "/dev/disk/by-path/platform-xhci-hcd.1.auto-usb-0:1:1.0-scsi-0:0:0:0-part1",
    "usb2": "/dev/disk/by-path/platform-xhci-hcd.2.auto-usb-0:1:1.0-scsi-0:0:0:0-part1",
    "nvme": "/dev/disk/by-path/platform-33800000.pcie-pci-0000:01:00.0-nvme-1-part1",
}
# good: a partition holding testfile.txt with its "testfile" line; absent:
# no partition; nomarker: testfile.txt without the line.
MEDIA_STATES = ("good", "absent", "nomarker")
WLAN_LINKS = ("mlan0", "uap0", "wfd0")
BT_MODES = ("ok", "hciconfig-fail", "no-hci0", "discoverable-fail", "pairable-fail")

# Every stand-in tool appends its command line to $SIMDUT_TOOLS_LOG, so a
# test can tell which commands ran and in what order.
TOOL_LOG_LINE = 'printf "%s\\n" "$(basename "$0") $*" >> "$SIMDUT_TOOLS_LOG"\n'


def test_aps(model, ap):
    """The APs the WLAN device sees: the test AP at strength ap (None: not
    seen) on the WLAN model, nothing on the others."""
    return [(TEST_SSID, ap)] if model == WLAN_MODEL and ap is not None else []


def bluetooth_tools(mode):
    """The bodies of the BlueZ stand-ins (hciconfig, hcitool, bluetoothctl)
    for a mode of BT_MODES, after their "#!/bin/sh" and TOOL_LOG_LINE."""
    hciconfig = "exit 1\n" if mode == "hciconfig-fail" else "exit 0\n"
    if mode == "no-hci0":
        hcitool = 'if [ "$1" = dev ]; then printf "Devices:\\n"; fi\nexit 0\n'
    else:
        hcitool = 'if [ "$1" = dev ]; then printf "Devices:\\n\\thci0\\t00:1A:7D:DA:71:13\\n"; fi\nexit 0\n'
    bluetoothctl = (
        'case "$*" in\n'
        f'  "-- discoverable on") '
        f'{"exit 1" if mode == "discoverable-fail" else "echo Changing discoverable on succeeded"} ;;\n'
        f'  "-- pairable on") {"exit 1" if mode == "pairable-fail" else "echo Changing pairable on succeeded"} ;;\n'
        "esac\nexit 0\n"
    )
    return {"hciconfig": hciconfig, "hcitool": hcitool, "bluetoothctl": bluetoothctl}
