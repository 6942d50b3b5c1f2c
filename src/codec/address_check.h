#pragma once
// Checks of an address plan before any device is told about it: the start address of a
// sequence, the subnet mask and the gateway that every selected device of both families gets.
// Pure functions of 32-bit IPv4 values (first octet in the most significant byte); the window,
// the command line and the net-protocol device object use the same rules.

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrel {

enum class AddressPlanError {
    None,
    StartNotUnicast,   ///< 0.x, 127.x, or 224.0.0.0 and above
    StartLastOctet,    ///< last octet 0, 1 or 255
    MaskNotContiguous, ///< zero, or ones not followed only by zeros
    StartNotHost,      ///< the subnet's network or broadcast address
    GatewayNotUsable,  ///< not 0.0.0.0 and not a host address of the new subnet
};

struct AddressPlanCheck {
    AddressPlanError error = AddressPlanError::None;
    int messageId = 0; ///< string table id of the text to show; 0 when the plan is usable
    bool ok() const { return error == AddressPlanError::None; }
};

/// Neither 0.x (this network), 127.x (loopback) nor 224.0.0.0 and above (multicast, reserved,
/// limited broadcast).
bool isUnicastAddress(std::uint32_t address);
/// Non-zero, ones from the top followed only by zeros.
bool isContiguousMask(std::uint32_t mask);
/// A unicast address of the subnet `mask` puts it in, other than the network and broadcast
/// addresses. Requires a contiguous mask.
bool isHostAddress(std::uint32_t address, std::uint32_t mask);

/// A host address (see isHostAddress) of the subnet that `subnetAddress` lies in under `mask`.
bool isHostOfSubnet(std::uint32_t address, std::uint32_t subnetAddress, std::uint32_t mask);
/// A gateway for a device at `address` under `mask`: none (0.0.0.0) or a host of its subnet.
bool isUsableGateway(std::uint32_t gateway, std::uint32_t address, std::uint32_t mask);

/// The checks in the order they are reported; the first failing one is returned.
AddressPlanCheck checkAddressPlan(std::uint32_t start, std::uint32_t mask, std::uint32_t gateway);

/// The address the device at `index` (0-based) of the sequence gets: `start` with its last
/// octet counted up by `index`, never carrying into the third octet. None once that would reach
/// last octet 255, the subnet's broadcast address or leave the subnet: the device then gets no
/// address. `start` and `mask` must have passed checkAddressPlan.
std::optional<std::uint32_t> sequenceAddress(std::uint32_t start, std::uint32_t mask, int index);

/// What a sequence gives `count` chosen devices when other listed devices already use the
/// addresses `taken` (in any order, repeats allowed).
struct AddressAssignment {
    /// One per chosen device, in order: its new address, or none when the subnet's end (or
    /// last octet 254) came first.
    std::vector<std::optional<std::uint32_t>> addresses;
    /// Addresses of the sequence that are in `taken`, in the order the sequence met them: given
    /// anyway, or passed over when skipping.
    std::vector<std::uint32_t> clashes;
    int shortfall = 0;            ///< chosen devices left without an address
    bool gatewayAssigned = false; ///< the gateway is one of the addresses given
    bool clean() const { return clashes.empty() && shortfall == 0 && !gatewayAssigned; }
};

/// The addresses of a sequence from `start` (see sequenceAddress) for `count` devices. With
/// `skipTaken` an address in `taken` is passed over and the sequence goes on with the next one;
/// without, it is given all the same and only reported. `start` and `mask` must have passed
/// checkAddressPlan.
AddressAssignment assignAddresses(std::uint32_t start, std::uint32_t mask, std::uint32_t gateway, int count,
                                  std::vector<std::uint32_t> taken, bool skipTaken);

} // namespace kestrel
