#pragma once

#include <string>

class NetworkInterfaceInformation {
public:
    static constexpr int MAX_INTERFACES = 1024;

    int maxInterfaces = MAX_INTERFACES;
    int interfaceCount = 0;
    std::string interfaceName[MAX_INTERFACES];
    long long txBytes[MAX_INTERFACES] = {};
    long long rxBytes[MAX_INTERFACES] = {};
};

NetworkInterfaceInformation getNetworkInterfaceInformation(const std::string& sysRoot = "/sys");
NetworkInterfaceInformation getNetworkInfo();
