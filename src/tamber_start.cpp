#include "tamber_start.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "audio/tb_audio.hpp"
#include "control/tb_action_server.hpp"
#include "core/tb_core.hpp"
#include "core/tb_fd.hpp"
#include "core/tb_syslog.hpp"
#include "core/tb_task.hpp"
#include "menu/menu_tree.hpp"
#include "menu/tb_web_server.hpp"
#include "net/tb_action.hpp"
#include "net/tb_manifest.hpp"
#include "net/tb_network.hpp"
#include "net/tb_service.hpp"
#include "net/tb_status.hpp"
#include "server/boot_server.hpp"
#include "server/manifest_mask.hpp"
#include "server/manifest_server.hpp"
#include "server/syslog_server.hpp"
#include "server/user.hpp"
#include "sources/source.hpp"

namespace {

constexpr std::array<std::uint8_t, 4> version = {138, 2, 4, 9};

// Timers live in the task records of their owners; this entry only keeps the
// place of the timer module in the registration order.
constexpr tb_task_descriptor tb_timer_task = {};

struct interface_data {
    std::array<std::uint8_t, 6> mac{};
    std::uint32_t address = 0; // host order
    std::uint32_t netmask = 0;
};

void read_interface(std::string_view name, interface_data &data) {
    const tb_unique_fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    if (!fd.valid())
        return;
    ifreq request{};
    const std::size_t n = std::min<std::size_t>(name.size(), 15);
    std::memcpy(request.ifr_name, name.data(), n);
    if (ioctl(fd.get(), SIOCGIFHWADDR, &request) == 0)
        std::memcpy(data.mac.data(), request.ifr_hwaddr.sa_data, data.mac.size());
    if (ioctl(fd.get(), SIOCGIFADDR, &request) == 0) {
        sockaddr_in address{};
        std::memcpy(&address, &request.ifr_addr, sizeof address);
        data.address = ntohl(address.sin_addr.s_addr);
    }
    if (ioctl(fd.get(), SIOCGIFNETMASK, &request) == 0) {
        sockaddr_in mask{};
        std::memcpy(&mask, &request.ifr_netmask, sizeof mask);
        data.netmask = ntohl(mask.sin_addr.s_addr);
    }
}

std::string dotted(std::uint32_t address) {
    std::array<char, INET_ADDRSTRLEN> text{};
    const in_addr in{htonl(address)};
    inet_ntop(AF_INET, &in, text.data(), text.size());
    return text.data();
}

void start_manifest_store(std::string_view directory) {
    manifest_server_start(directory);
}
void start_syslog_store(std::string_view directory) {
    syslog_server_start(directory);
}
void start_boot(std::string_view path) {
    start_boot_server(path);
}

// The web panel's folder when the INI names none: the one installed with
// the server, else the source tree's.
std::string default_web_root() {
    struct stat info {};
    if (::stat(TAMBER_WEB_INSTALLED, &info) == 0 && S_ISDIR(info.st_mode))
        return TAMBER_WEB_INSTALLED;
    return TAMBER_WEB_SOURCE;
}

// The web panel's HTTP and WebSocket listener; needs the menu server.
void start_web_panel() {
    const auto &config = tb_start_config();
    const int port =
        config.web_port.empty() ? tb_web_server_port : tb_web_server_parse_port(config.web_port);
    if (port < 0) {
        tb_syslog_error("start_web_panel", tb_device_own_id(), "invalid web port \"%s\"",
                        config.web_port.c_str());
        return;
    }
    if (port == 0)
        return;
    tb_web_server_binding binding;
    binding.port = static_cast<std::uint16_t>(port);
    binding.root = config.web_root.empty() ? default_web_root() : config.web_root;
    tb_web_server_add(tb_device_own_id(), binding);
}

constexpr std::array<tb_start_key, 5> start_keys = {{
    {"network", "interface", start_tamber},
    {"paths", "manifest", start_manifest_store},
    {"paths", "syslog", start_syslog_store},
    {"firmware", "load", start_boot},
    {"synology", "arch", start_services},
}};

} // namespace

std::span<const tb_start_key> tamber_start_keys() {
    return start_keys;
}

void tb_core_init(const tb_network_config &config, const tb_device_record &device) {
    tb_task_init();
    tb_socket_init(config);
    tb_device_init(device);
    const tb_id own = tb_device_own_id();
    tb_task_add(tb_network_task, own);
    tb_task_add(tb_device_task, own);
    tb_task_add(tb_timer_task, own);
    tb_task_add(tb_status_task, own);
    tb_task_add(tb_service_task, own);
    tb_task_add(tb_manifest_task, own);
    tb_task_add(tb_action_task, own);
    tb_syslog_message("tb_core_init", own, "Halvo Tamber device started %03i-%02i.%02i.%02i %s %s",
                      device.version[0], device.version[1], device.version[2], device.version[3],
                      __DATE__, __TIME__);
}

void start_services(std::string_view arch) {
    bool unknown = false;
    const int count = start_services_count(arch, &unknown);
    if (unknown) {
        const std::string name(arch);
        tb_syslog_warning("start_services", tb_device_own_id(), "unknown architecture \"%s\"",
                          name.c_str());
    }
    tb_start_config().user_count = count;
    // One source service per slot, then the users that select them.
    for (int i = 0; i < count; ++i)
        if (tb_id_is_unknown(source_main(tb_model_code, "My Music %02i")))
            break;
    for (int i = 0; i < count; ++i)
        if (tb_id_is_unknown(user_main(tb_model_code, "User %02i")))
            break;
}

void start_tamber(std::string_view interface) {
    interface_data data;
    for (;;) {
        read_interface(interface, data);
        const std::string address = dotted(data.address);
        std::fprintf(stderr, "MAC:%02x:%02x:%02x:%02x:%02x:%02x ", data.mac[0], data.mac[1],
                     data.mac[2], data.mac[3], data.mac[4], data.mac[5]);
        std::fprintf(stderr, "IP:%s ", address.c_str());
        std::fprintf(stderr, "MASK:%s\n", dotted(data.netmask).c_str());
        if (data.address != 0 && address.rfind("169.254.", 0) != 0)
            break;
        tb_start_sleep_unless_aborted(10000);
        if (abort_signal.load() != 0)
            return;
    }

    tb_network_config config;
    config.address = data.address;
    config.netmask = data.netmask;

    tb_device_record device;
    device.mac = data.mac;
    device.nonce = static_cast<std::uint32_t>(std::rand());
    device.version = version;
    std::snprintf(device.url.data(), device.url.size(), "http://%s%s/",
                  dotted(data.address).c_str(), tb_start_config().home.c_str());
    tb_copy_text(device.locale, tb_start_config().locale);

    tb_core_init(config, device);
    tb_audio_init();

    if (auto *console =
            tb_task_add_state<tb_action_server_state>(tb_action_server_task, tb_device_own_id())) {
        console->help_page = tb_action_server_help_page();
        console->binding = tb_action_server_standard_binding;
    }
    // The menu clients' server, the menu tree of each client slot and the
    // discovery beacon.
    menu_main(tb_device_own_id());
    start_web_panel();

    std::array<char, 33> host{};
    if (gethostname(host.data(), host.size() - 1) != 0)
        host[0] = '\0';
    host.back() = '\0';
    tb_device_set_name(tb_device_own_id(), host.data());
}

int tamber_main(int argc, char **argv) {
    std::printf("Starting Tamber-Server Version ");
    std::printf("%03i-%02i.%02i.%02i\n", version[0], version[1], version[2], version[3]);
    std::fflush(stdout);
    // Seeded with the time to the nanosecond and the pid, so that a restart
    // within the same second still gets a new boot nonce.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::srand(static_cast<unsigned>(now.tv_sec) ^ static_cast<unsigned>(now.tv_nsec) ^
               static_cast<unsigned>(getpid()) << 16);

    // Installed before the configuration is read so that a signal during the
    // wait for the interface still ends the process cleanly.
    tb_start_install_signals();

    int option;
    while ((option = getopt(argc, argv, "i:")) != -1) {
        if (option == 'i') {
            tb_start_read_configuration(optarg, start_keys);
        } else {
            std::fprintf(stderr, "Usage: %s [-i ini-file] \n", argv[0]);
            return 0;
        }
    }

    // The store's threads start once the configuration has been acted on, so
    // that a second "paths" key or the services' first loads never meet them
    // half-way.
    manifest_server_run();
    curl_global_init(CURL_GLOBAL_ALL);
    util_create_thread(tamber_system_thread_function, nullptr);
    util_create_thread(tamber_audio_thread_function, nullptr);

    if (tb_start_config().user_count != -1) {
        tb_start_sleep_unless_aborted(10000);
        std::lock_guard lock(tamber_mutex);
        update_manifest_mask(tb_start_config().user_count);
    }

    tb_start_wait_for_signal();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // Configuration still queued for the disk is written before the exit.
    manifest_server_stop();
    curl_global_cleanup();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}
