/*
 * Plain arithmetic on 32-bit IPv4 values, with no state kept between calls. The predicates build
 * on each other: the gateway test asks for a host of the same subnet, which asks for a host
 * address, which asks for a unicast one. checkAddressPlan runs them over a whole plan and has to
 * pass first, because sequenceAddress and assignAddresses don't test the mask again.
 * assignAddresses then walks sequenceAddress, counting devices and sequence positions separately
 * so that skipped addresses use up positions but no devices.
 */
#include "codec/address_check.h"

#include "platform/string_table.h"

#include <algorithm>

namespace kestrel {

bool isUnicastAddress(std::uint32_t address)
{
    const std::uint32_t first = address >> 24;
    return first != 0 && first != 127 && first < 224;
}

bool isContiguousMask(std::uint32_t mask)
{
    const std::uint32_t host = ~mask;
    return mask != 0 && (host & (host + 1)) == 0;
}

bool isHostAddress(std::uint32_t address, std::uint32_t mask)
{
    const std::uint32_t host = address & ~mask;
    return isUnicastAddress(address) && host != 0 && host != ~mask;
}

bool isHostOfSubnet(std::uint32_t address, std::uint32_t subnetAddress, std::uint32_t mask)
{
    return (address & mask) == (subnetAddress & mask) && isHostAddress(address, mask);
}

bool isUsableGateway(std::uint32_t gateway, std::uint32_t address, std::uint32_t mask)
{
    return gateway == 0 || isHostOfSubnet(gateway, address, mask);
}

AddressPlanCheck checkAddressPlan(std::uint32_t start, std::uint32_t mask, std::uint32_t gateway)
{
    if (!isUnicastAddress(start))
        return {AddressPlanError::StartNotUnicast, str::StartAddressNotUnicast};
    const std::uint32_t last = start & 0xFF;
    if (last == 0 || last == 1 || last == 255)
        return {AddressPlanError::StartLastOctet, str::AddressNotAllowed};
    if (!isContiguousMask(mask))
        return {AddressPlanError::MaskNotContiguous, str::MaskNotContiguous};
    if (!isHostAddress(start, mask))
        return {AddressPlanError::StartNotHost, str::StartAddressNotHost};
    if (!isUsableGateway(gateway, start, mask))
        return {AddressPlanError::GatewayNotUsable, str::GatewayNotInSubnet};
    return {};
}

std::optional<std::uint32_t> sequenceAddress(std::uint32_t start, std::uint32_t mask, int index)
{
    if (index < 0)
        return std::nullopt;
    // Unsigned, so even the largest int index plus 255 does not wrap.
    const std::uint32_t last = (start & 0xFF) + static_cast<std::uint32_t>(index);
    if (last >= 255)
        return std::nullopt;
    const std::uint32_t address = (start & 0xFFFFFF00u) | last;
    if (!isHostOfSubnet(address, start, mask))
        return std::nullopt;
    return address;
}

AddressAssignment assignAddresses(std::uint32_t start, std::uint32_t mask, std::uint32_t gateway, int count,
                                  std::vector<std::uint32_t> taken, bool skipTaken)
{
    // Thousands of listed devices: look the addresses up sorted, not one scan each.
    std::sort(taken.begin(), taken.end());
    AddressAssignment out;
    out.addresses.reserve(std::size_t(std::max(count, 0)));
    int index = 0;
    for (int device = 0; device < count; ++device) {
        // Each call uses up one position: from .29 with .30 and .31 taken and skipped, the second
        // device tries positions 1 and 2 and gets .32 from position 3.
        std::optional<std::uint32_t> address = sequenceAddress(start, mask, index++);
        while (address && std::binary_search(taken.begin(), taken.end(), *address)) {
            out.clashes.push_back(*address);
            if (!skipTaken)
                break;
            address = sequenceAddress(start, mask, index++);
        }
        if (!address) {
            // The sequence only ends once: every later device is short too.
            out.shortfall = count - device;
            // The added entries are empty optionals, which keeps one entry per chosen device.
            out.addresses.resize(std::size_t(count));
            break;
        }
        out.gatewayAssigned = out.gatewayAssigned || (gateway != 0 && *address == gateway);
        out.addresses.push_back(address);
    }
    return out;
}

} // namespace kestrel
