#pragma once

#include <array>
#include <string_view>

// The kinds of notification (the resource type of the command's environment
// and of an error-log record): written by the daemon's threshold check and
// RAID monitor, read by quarl-report to put each on the charts it is about.
inline constexpr char NOTIFY_CPU_USER[] = "CPU User %";
inline constexpr char NOTIFY_CPU_SYSTEM[] = "CPU System %";
inline constexpr char NOTIFY_RAM_PAGE_RATE[] = "RAM Page Rate";
inline constexpr char NOTIFY_RAM_SWAP_TOTAL[] = "RAM Swap Total";
inline constexpr char NOTIFY_RAM_SWAP_USED[] = "RAM Swap Used";
inline constexpr char NOTIFY_DISK_IOS_IN_PROGRESS[] = "DataBus Ios Pgr";
inline constexpr char NOTIFY_DISK_TOTAL_TICKS[] = "DataBus Tot Ticks";
inline constexpr char NOTIFY_NETWORK_RX[] = "Network Rx Bytes";
inline constexpr char NOTIFY_NETWORK_TX[] = "Network Tx Bytes";
inline constexpr char NOTIFY_DISK_ALERT[] = "Disk Alert";  // an event of a RAID controller

// Every kind above.
inline constexpr std::array<std::string_view, 10> NOTIFICATION_KINDS = {
    NOTIFY_CPU_USER,      NOTIFY_CPU_SYSTEM,           NOTIFY_RAM_PAGE_RATE,    NOTIFY_RAM_SWAP_TOTAL,
    NOTIFY_RAM_SWAP_USED, NOTIFY_DISK_IOS_IN_PROGRESS, NOTIFY_DISK_TOTAL_TICKS, NOTIFY_NETWORK_RX,
    NOTIFY_NETWORK_TX,    NOTIFY_DISK_ALERT};
