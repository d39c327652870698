/*
 * Turns the JSON description of connectors and cameras into a State and a Devices, then draws both
 * as a sysfs tree and device nodes. parseDevices comes first: it resets its outputs, refuses
 * unknown keys, and fills them. writeSysfs and writeNodes then only read them. A Connector refers
 * to its buses and backlight by their positions in the State's arrays, so a Devices is meaningful
 * only with the State of the same parse or a copy of it. Parsing reports bad input as text, while
 * writing the tree throws on failure.
 */
#include "tests/vdev/devices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

#include "tests/vdev/camera.h"
#include "tests/vdev/common.h"
#include "tests/vdev/i2c_device.h"

namespace vdev {

namespace fs = std::filesystem;

namespace {

// The PCI device of a DRM card, as an Intel GPU (card 0) or a discrete one (cards 1 up).
std::string gpuDevice(int card) {
  // Card 1 becomes 0000:01:00.0. The zero before the number is fixed, so the address has its usual
  // two-digit bus for cards 1 to 9.
  return card == 0 ? "devices/pci0000:00/0000:00:02.0"
                   : "devices/pci0000:00/0000:00:01.0/0000:0" + std::to_string(card) + ":00.0";
}

// A DisplayPort-like connector has its AUX channel's adapter under it; HDMI, DVI and VGA
// use an adapter of the GPU's (gmbus).
bool auxChannel(const std::string& name) {
  return name.starts_with("DP-") || name.starts_with("eDP-");
}

// Missing parent folders are made on the way and an existing file is replaced. A file that cannot
// be opened throws, which ends the writing of the tree.
void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// The link is relative, so a tree written under another root than /sys still points into itself:
// class/drm/card0 leads to ../../devices/pci0000:00/0000:00:02.0/drm/card0. Making a link that
// already exists throws, which is why callers that may come twice check first.
void link(const fs::path& at, const fs::path& target) {
  fs::create_directories(at.parent_path());
  fs::create_directory_symlink(fs::relative(target, at.parent_path()), at);
}

// What makes a directory a device to libudev: its uevent and its subsystem.
void udevDevice(const fs::path& sys, const fs::path& dir, const char* subsystem,
                const std::string& uevent) {
  // `subsystem` is a path below the sysfs root, such as "bus/pci" or "class/drm". The uevent is
  // written anew at each call, while the link is made only if it is not there yet.
  put(dir / "uevent", uevent);
  if (!fs::exists(sys / subsystem)) fs::create_directories(sys / subsystem);
  if (!fs::is_symlink(dir / "subsystem")) link(dir / "subsystem", sys / subsystem);
}

std::string nodeEvent(const std::string& major, const std::string& minor, const std::string& name,
                      const std::string& more = "") {
  // DEVNAME is relative to /dev, as in "dri/card0", and `more` holds whole lines with their own
  // line breaks.
  return "MAJOR=" + major + "\nMINOR=" + minor + "\nDEVNAME=" + name + "\n" + more;
}

// A name that fills its whole field has no terminating zero, so the length is bounded by the
// field's size.
std::string fixed(const char* text, std::size_t size) {
  return std::string(text, strnlen(text, size));
}

// USB ports count from 1, so camera 0 sits at 1-1/1-1:1.0. The folder depends on the index alone,
// which lets a camera be found again after it was unplugged.
std::string cameraDevice(const Camera& camera) {
  const std::string port = std::to_string(camera.index + 1);
  return "devices/pci0000:00/0000:00:14.0/usb1/1-" + port + "/1-" + port + ":1.0";
}

// Makes the image paths of `camera` (number `number` in DEVICES.json) absolute, from
// `folder`, and reads each image once. Returns "" or what is wrong, naming the step.
std::string resolveImages(Camera& camera, std::uint32_t number, const std::string& folder) {
  for (std::uint32_t i = 0; i < camera.stepCount; ++i) {
    Step& step = camera.steps[i];
    if (!step.image[0]) continue;
    const std::string field =
        "cameras[" + std::to_string(number) + "].frames[" + std::to_string(i) + "].image: ";
    fs::path path(std::string(step.image, strnlen(step.image, kPathSize)));
    // An empty folder means that relative paths start at the process's current directory. The
    // stored path must be absolute, since a process with another current directory may read it
    // from the shared state.
    if (path.is_relative()) path = (folder.empty() ? fs::current_path() : fs::path(folder)) / path;
    const std::string absolute = path.lexically_normal().string();
    // A path of exactly kPathSize bytes is refused too, which keeps room for the terminating zero.
    if (absolute.size() >= kPathSize) return field + absolute + ": path too long";
    // The picture is dropped after this; reading it here makes a missing or bad file an error of
    // the parse, with the step's name, and not of a later frame.
    Image image;
    if (const std::string error = readImage(absolute, image); !error.empty())
      return field + absolute + ": " + error;
    // Clearing the whole field first ends the new path with a zero and leaves no tail of a longer
    // old one, as when "/a/x/../b.png" becomes "/a/b.png".
    std::memset(step.image, 0, kPathSize);
    std::memcpy(step.image, absolute.data(), absolute.size());
  }
  return "";
}

// Refuses the first key of `object` (when it is one) that is not among `keys`, naming it
// with its path.
std::string unknownKey(const nlohmann::json& object, const std::string& where,
                       std::initializer_list<std::string_view> keys) {
  // A value of the wrong type passes here, because this check is about key names alone. At the top
  // level `where` is empty and the message starts with the key itself, without a dot.
  if (!object.is_object()) return "";
  for (const auto& item : object.items())
    if (std::find(keys.begin(), keys.end(), item.key()) == keys.end())
      return (where.empty() ? "" : where + ".") + item.key() + ": unknown key";
  return "";
}

// The keys of a monitor: a connector's own, or one behind it ("branches").
std::string unknownMonitorKey(const nlohmann::json& monitor, const std::string& where) {
  // The parts are checked in turn, edid before ddc, and each later check runs only while no error
  // was found, so the first one is what the caller gets.
  if (!monitor.is_object()) return "";
  std::string error;
  if (monitor.contains("edid"))
    error =
        unknownKey(monitor["edid"], where + ".edid", {"manufacturer", "product", "name", "serial"});
  if (error.empty() && monitor.contains("ddc")) {
    const nlohmann::json& ddc = monitor["ddc"];
    error = unknownKey(
        ddc, where + ".ddc",
        {"vcp", "replyDelayMs", "fault", "setRecoveryMs", "faultEvery", "permission", "changes"});
    // The keys of "vcp" are not compared with a list, only those inside each entry; the entry's
    // key is quoted in the path, as in connectors[0].ddc.vcp."10".current.
    if (error.empty() && ddc.is_object() && ddc.contains("vcp") && ddc["vcp"].is_object())
      for (const auto& vcp : ddc["vcp"].items()) {
        error =
            unknownKey(vcp.value(), where + ".ddc.vcp.\"" + vcp.key() + "\"", {"current", "max"});
        if (!error.empty()) break;
      }
    if (error.empty() && ddc.is_object() && ddc.contains("changes") && ddc["changes"].is_array())
      for (std::size_t i = 0; i < ddc["changes"].size() && error.empty(); ++i)
        error = unknownKey(ddc["changes"][i], where + ".ddc.changes[" + std::to_string(i) + "]",
                           {"at", "current"});
  }
  return error;
}

// Each element of `array` (when it is one) checked by `check(element, "where[i]")`.
template <class Check>
std::string eachOf(const nlohmann::json& object, const char* key, const std::string& where,
                   Check check) {
  // An absent key or a value that is no array yields no error, so optional lists need no test at
  // the call.
  if (!object.is_object() || !object.contains(key) || !object[key].is_array()) return "";
  const nlohmann::json& array = object[key];
  for (std::size_t i = 0; i < array.size(); ++i) {
    const std::string error =
        check(array[i], (where.empty() ? "" : where + ".") + key + "[" + std::to_string(i) + "]");
    if (!error.empty()) return error;
  }
  return "";
}

}  // namespace

// Checks the whole document before a value is used, from the top level down through connectors and
// then cameras. A new key that the parsing reads must be added to the matching list here, or every
// document that uses it is refused.
std::string unknownDeviceKey(const nlohmann::json& json) {
  if (std::string error = unknownKey(json, "", {"connectors", "cameras", "i2cDev"}); !error.empty())
    return error;
  std::string error =
      eachOf(json, "connectors", "", [](const nlohmann::json& c, const std::string& at) {
        std::string e = unknownKey(
            c, at, {"card", "name", "status", "i2cBus", "edid", "ddc", "backlight", "branches"});
        if (e.empty()) e = unknownMonitorKey(c, at);
        if (e.empty() && c.is_object() && c.contains("backlight"))
          e = unknownKey(c["backlight"], at + ".backlight", {"name", "max", "current", "writable"});
        // A branch takes a smaller set of keys than a connector: it has its own bus, edid and ddc,
        // but no name, status or backlight.
        if (e.empty())
          e = eachOf(c, "branches", at, [](const nlohmann::json& b, const std::string& where) {
            const std::string own = unknownKey(b, where, {"i2cBus", "edid", "ddc"});
            return own.empty() ? unknownMonitorKey(b, where) : own;
          });
        return e;
      });
  if (!error.empty()) return error;
  return eachOf(json, "cameras", "", [](const nlohmann::json& c, const std::string& at) {
    std::string e = unknownKey(c, at,
                               {"index", "name", "formats", "sizes", "fps", "frames", "controls",
                                "busy", "modes", "jitterMs", "huffman", "permission"});
    if (e.empty())
      e = eachOf(c, "frames", at, [](const nlohmann::json& f, const std::string& where) {
        return unknownKey(f, where, {"at", "value", "unplug", "image"});
      });
    if (e.empty())
      e = eachOf(c, "modes", at, [](const nlohmann::json& m, const std::string& where) {
        return unknownKey(m, where, {"format", "size", "fps"});
      });
    // Control names are not checked here, only the keys within each control.
    if (e.empty() && c.is_object() && c.contains("controls") && c["controls"].is_object())
      for (const auto& control : c["controls"].items()) {
        e = unknownKey(control.value(), at + ".controls." + control.key(),
                       {"value", "min", "max", "step", "default", "items"});
        if (!e.empty()) break;
      }
    return e;
  });
}

std::string parseDevices(const nlohmann::json& json, State& state, Devices& devices,
                         const std::string& folder) {
  // The reset also overwrites the lock, so initLock has to follow it, and the State passed in must
  // not be in use by others. replaceDevices therefore parses into a new one. On an error the
  // outputs may be partly filled and are not to be used.
  state = State{};
  initLock(state);
  // Set before the buses are read, because each one with a monitor copies it as its upNs.
  state.startNs = nowNs();
  devices = Devices{};
  if (!json.is_object()) return "DEVICES.json: not an object";
  if (std::string error = unknownDeviceKey(json); !error.empty()) return error;
  // Stands in for a missing list. The two references below may be bound to it, so it must live as
  // long as they do.
  const nlohmann::json none = nlohmann::json::array();
  const nlohmann::json& connectors = json.contains("connectors") ? json["connectors"] : none;
  const nlohmann::json& cameras = json.contains("cameras") ? json["cameras"] : none;
  if (!connectors.is_array()) return "connectors: not an array";
  if (!cameras.is_array()) return "cameras: not an array";
  if (json.contains("i2cDev")) {
    if (!json["i2cDev"].is_boolean())
      return "i2cDev: " + json["i2cDev"].dump() + " is not true or false";
    state.i2cDev = json["i2cDev"].get<bool>() ? 1 : 0;
  }
  // A missing name or a value of the wrong type makes the JSON library throw inside this block;
  // the handler at its end turns that into the returned text.
  try {
    // A bus without "i2cBus" takes the number after the previous one's. Three connectors of which
    // the second says 7 get 3, 7 and 8.
    int nextBus = 3;  // numbers 0 to 2 are the machine's own SMBus adapters on most PCs
    for (const nlohmann::json& c : connectors) {
      Connector connector;
      connector.card = c.value("card", 0);
      connector.name = c.at("name").get<std::string>();
      // A missing status means connected, and a string other than "connected" means disconnected.
      connector.connected = c.value("status", "connected") == "connected";
      // The name becomes part of one folder's name, such as card0-DP-1, so a slash would split it
      // into two levels.
      if (connector.name.empty() || connector.name.find('/') != std::string::npos)
        return "connectors[].name: \"" + connector.name + "\" is no connector name";
      // Every connector has its DDC adapter; nothing answers on that of a disconnected one.
      std::vector<const nlohmann::json*> monitors = {&c};
      // The connector itself stays first and its branches follow, so buses[0] is the connector's
      // own adapter; writeSysfs relies on this for the edid file and the ddc link.
      if (c.contains("branches"))
        for (const nlohmann::json& branch : c.at("branches")) monitors.push_back(&branch);
      for (const nlohmann::json* monitor : monitors) {
        // Tested before the slot is touched, and the count grows only once the slot is filled, so
        // the array is never indexed past its end.
        if (state.busCount == kMaxBuses) return "connectors: more than 16 I2C adapters";
        Bus& bus = state.buses[state.busCount];
        bus.number = monitor->value("i2cBus", nextBus);
        nextBus = bus.number + 1;
        if (connector.connected && (monitor->contains("edid") || monitor->contains("ddc"))) {
          const std::string error = busFromJson(*monitor, bus);
          if (!error.empty()) return error;
          bus.upNs = state.startNs;
        }
        // What is kept is the position in state.buses, not the adapter's number: the first bus is
        // position 0 even when it is i2c-3.
        connector.buses.push_back(static_cast<int>(state.busCount++));
      }
      if (c.contains("backlight")) {
        if (state.backlightCount == kMaxBacklights) return "connectors[].backlight: more than 8";
        const nlohmann::json& b = c["backlight"];
        Backlight& backlight = state.backlights[state.backlightCount];
        const std::string name = b.value("name", "intel_backlight");
        // The name is used as a folder's name in sysfs, and a length below kNameSize leaves room
        // for a terminating zero.
        if (name.empty() || name.size() >= kNameSize || name.find('/') != std::string::npos)
          return "connectors[].backlight.name: \"" + name + "\" is no device name";
        std::memcpy(backlight.name, name.data(), name.size());
        backlight.maximum = b.value("max", 255u);
        backlight.writable = b.value("writable", true) ? 1 : 0;
        // Without "current" the backlight starts at its maximum, 255 if "max" is missing too. A
        // level equal to the maximum is accepted.
        connector.backlightLevel = b.value("current", backlight.maximum);
        if (connector.backlightLevel > backlight.maximum)
          return "connectors[].backlight.current: above max";
        backlight.level = connector.backlightLevel;
        connector.backlight = static_cast<int>(state.backlightCount++);
      }
      devices.connectors.push_back(connector);
    }
    for (const nlohmann::json& c : cameras) {
      if (state.cameraCount == kMaxCameras) return "cameras: more than 8";
      Camera& camera = state.cameras[state.cameraCount];
      const std::string error = cameraFromJson(c, camera);
      if (!error.empty()) return error;
      // cameraCount is still this camera's position in the list, which is what the message needs;
      // its index may be another number.
      const std::string images = resolveImages(camera, state.cameraCount, folder);
      if (!images.empty()) return images;
      // The position is the default index, so the second camera is video1 unless it says
      // otherwise.
      camera.index = c.value("index", static_cast<int>(state.cameraCount));
      ++state.cameraCount;
    }
  } catch (const nlohmann::json::exception& e) {
    return std::string("DEVICES.json: ") + e.what();
  }
  return "";
}

// Shared folders come first, then each connector with its card, adapters and backlight, then the
// cameras. Files are overwritten, but most links must not exist yet, so the tree has to be clear
// of earlier devices. Filesystem errors are thrown and leave the tree half written.
void writeSysfs(const std::string& sysRoot, const State& state, const Devices& devices) {
  const fs::path sys(sysRoot);
  fs::create_directories(sys / "class/drm");
  fs::create_directories(sys / "class/backlight");
  fs::create_directories(sys / "class/video4linux");
  const bool i2cDev = state.i2cDev != 0;
  if (i2cDev) {
    fs::create_directories(sys / "class/i2c-dev");
    fs::create_directories(sys / "module/i2c_dev");
  }
  fs::create_directories(sys / "bus/i2c/devices");
  fs::create_directories(sys / "bus/pci/devices");
  fs::create_directories(sys / "module/i915");
  if (!fs::exists(sys / "bus/pci/drivers/i915/module"))
    link(sys / "bus/pci/drivers/i915/module", sys / "module/i915");
  std::vector<int> cards;
  for (const Connector& connector : devices.connectors) {
    const fs::path gpu = sys / gpuDevice(connector.card);
    const fs::path card = gpu / ("drm/card" + std::to_string(connector.card));
    // Connectors of one card share its folder, and the first of them makes it. The test has to
    // come before the first put, which creates the folder.
    if (!fs::exists(card)) {
      put(card / "dev", "226:" + std::to_string(connector.card) + "\n");
      link(sys / "class/drm" / card.filename(), card);
      if (!fs::exists(gpu / "driver")) {
        // A display controller of Intel's, as the PCI bus shows it.
        const std::string slot = gpu.filename();
        link(gpu / "driver", sys / "bus/pci/drivers/i915");
        link(sys / "bus/pci/drivers/i915" / slot, gpu);
        link(sys / "bus/pci/devices" / slot, gpu);
        put(gpu / "class", "0x030000\n");
        put(gpu / "vendor", "0x8086\n");
        put(gpu / "device", "0x9a49\n");
        put(gpu / "subsystem_vendor", "0x8086\n");
        put(gpu / "subsystem_device", "0x3002\n");
        put(gpu / "revision", "0x01\n");
        put(gpu / "boot_vga", connector.card == 0 ? "1\n" : "0\n");
        put(gpu / "enable", "1\n");
        link(card / "device", gpu);
        // The ids here repeat those in the files above in the form udev expects, such as 0x8086 as
        // v00008086, so a change to one needs the same change in the other.
        udevDevice(sys, gpu, "bus/pci",
                   "DRIVER=i915\nPCI_CLASS=30000\nPCI_ID=8086:9A49\nPCI_SUBSYS_ID=8086:3002\n"
                   "PCI_SLOT_NAME=" +
                       slot + "\nMODALIAS=pci:v00008086d00009A49sv00008086sd00003002bc03sc00i00\n");
      }
      const std::string c = std::to_string(connector.card);
      udevDevice(sys, card, "class/drm",
                 nodeEvent("226", c, "dri/card" + c, "DEVTYPE=drm_minor\n"));
    }
    // The connector's folder lies inside its card's, giving drm/card0/card0-DP-1, while class/drm
    // lists both side by side through links.
    const std::string directory = "card" + std::to_string(connector.card) + "-" + connector.name;
    const fs::path node = card / directory;
    put(node / "status", connector.connected ? "connected\n" : "disconnected\n");
    put(node / "enabled", connector.connected ? "enabled\n" : "disabled\n");
    put(node / "dpms", connector.connected ? "On\n" : "Off\n");
    put(node / "modes", connector.connected ? "1920x1080\n" : "");
    // Only the connector's own monitor shows in the edid file; those behind it are reached through
    // their adapters alone. Without an EDID the file exists but is empty.
    const Bus* own = connector.buses.empty() ? nullptr : &state.buses[connector.buses[0]];
    // Every block of the EDID, as the DRM connector shows it.
    put(node / "edid", own && own->hasEdid
                           ? std::string(reinterpret_cast<const char*>(own->edid), own->edidLength)
                           : "");
    link(sys / "class/drm" / directory, node);
    link(node / "device", card);
    udevDevice(sys, node, "class/drm", "DEVTYPE=drm_connector\n");
    // The adapters of the monitors behind a dock first, the connector's own last: libddcutil 2
    // takes the first i2c-N entry of a DisplayPort connector's folder for its AUX channel
    // (whose EDID, the connector's edid file, it then trusts for a DRM driver's bus), and a
    // tmpfs lists the newest entry first.
    for (std::size_t order = 0; order < connector.buses.size(); ++order) {
      // With three buses this gives 1, 2, 0, and with a single bus just 0.
      const std::size_t b = (order + 1) % connector.buses.size();
      const int index = connector.buses[b];
      const Bus& bus = state.buses[index];
      const std::string adapter = "i2c-" + std::to_string(bus.number);
      // A monitor behind a connector has its adapter in the connector's folder whatever the
      // connector's type; an own adapter of HDMI, DVI or VGA goes under the GPU.
      const bool aux = auxChannel(connector.name) || b > 0;
      const fs::path at = aux ? node / adapter : gpu / adapter;
      // The letter runs from B to E and starts over, by position in state.buses. Position 0 is
      // named "AUX B/DDI B/PHY B", or "i915 gmbus dpb" under the GPU, where adding 32 makes the
      // ASCII letter lower case.
      const char port = static_cast<char>('B' + index % 4);
      const std::string name = aux ? std::string("AUX ") + port + "/DDI " + port + "/PHY " + port
                                   : std::string("i915 gmbus dp") + static_cast<char>(port + 32);
      put(at / "name", name + "\n");
      udevDevice(sys, at, "bus/i2c", "");
      link(at / "device", aux ? node : gpu);
      // There is one ddc link per connector, so it is made for the own adapter only; a second
      // would throw as already existing.
      if (b == 0) link(node / "ddc", at);
      link(sys / "bus/i2c/devices" / adapter, at);
      // The adapter's character device is i2c-dev's: without the module, the adapter is
      // there and has no node.
      if (!i2cDev) continue;
      put(at / "i2c-dev" / adapter / "name", name + "\n");
      link(at / "i2c-dev" / adapter / "device", at);
      const std::string n = std::to_string(bus.number);
      put(at / ("i2c-dev/" + adapter + "/dev"), "89:" + n + "\n");
      udevDevice(sys, at / "i2c-dev" / adapter, "class/i2c-dev", nodeEvent("89", n, adapter));
      link(sys / "class/i2c-dev" / adapter, at / "i2c-dev" / adapter);
      // Links in dev/char are named by major and minor number, so i2c-3 is found as 89:3 from its
      // node alone.
      link(sys / "dev/char" / ("89:" + n), at / "i2c-dev" / adapter);
    }
    if (connector.backlight >= 0) {
      const Backlight& backlight = state.backlights[connector.backlight];
      const fs::path device = node / fixed(backlight.name, sizeof backlight.name);
      const std::string level = std::to_string(connector.backlightLevel) + "\n";
      // Put in place whole, under a name of its own first: under the preloaded library
      // (a test that replaces the devices) writing the file itself would be a level set,
      // and the supervisor, which watches it, would see it half written.
      put(device / ".brightness.new", level);
      fs::rename(device / ".brightness.new", device / "brightness");
      put(device / "actual_brightness", level);
      put(device / "max_brightness", std::to_string(backlight.maximum) + "\n");
      put(device / "type", "raw\n");
      put(device / "bl_power", "0\n");
      link(sys / "class/backlight" / device.filename(), device);
      udevDevice(sys, device, "class/backlight", "");
    }
  }
  // Cameras are drawn whether or not they are unplugged; that flag is looked at in writeNodes.
  for (std::uint32_t i = 0; i < state.cameraCount; ++i) {
    const Camera& camera = state.cameras[i];
    const std::string name = "video" + std::to_string(camera.index);
    const fs::path device = sys / cameraDevice(camera);
    const fs::path node = device / "video4linux" / name;
    put(node / "name", fixed(camera.name, sizeof camera.name) + "\n");
    put(node / "index", "0\n");
    put(node / "dev", "81:" + std::to_string(camera.index) + "\n");
    udevDevice(sys, node, "class/video4linux", nodeEvent("81", std::to_string(camera.index), name));
    link(sys / "class/video4linux" / name, node);
    link(sys / "dev/char" / ("81:" + std::to_string(camera.index)), node);
  }
}

// The caller supplies how a node is made, and its result is not looked at, so one that fails does
// not stop the rest. Without i2c-dev no adapter gets a node, although sysfs still lists the
// adapters.
void writeNodes(const std::string& devRoot, const State& state,
                bool (*makeNode)(const std::string&)) {
  for (std::uint32_t i = 0; i < state.busCount && state.i2cDev; ++i)
    makeNode(devRoot + "/i2c-" + std::to_string(state.buses[i].number));
  for (std::uint32_t i = 0; i < state.cameraCount; ++i)
    if (!state.cameras[i].unplugged)
      makeNode(devRoot + "/video" + std::to_string(state.cameras[i].index));
}

// Gives the USB interface's folder, above video4linux/videoN. Using cameraDevice here keeps
// plugCameraBack's link in step with where writeSysfs puts the camera.
std::string cameraSysfsDirectory(const std::string& sys, const Camera& camera) {
  return sys + "/" + cameraDevice(camera);
}

}  // namespace vdev
