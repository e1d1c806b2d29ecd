/*
 * Gives the three placeholder socket operations and Refresh empty bodies, so calling any of them
 * on the base does nothing.
 */
#include "vdevice/tav_socket_device.h"

TAVSocketDevice::TAVSocketDevice() = default;
TAVSocketDevice::~TAVSocketDevice() = default;

void TAVSocketDevice::SocketReserved1() {}
void TAVSocketDevice::SocketReserved2() {}
void TAVSocketDevice::SocketReserved3() {}
void TAVSocketDevice::Refresh() {}
