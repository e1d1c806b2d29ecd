// TAVSocketDevice: a device reached over the network by its own means.
//
// The daemon calls Refresh once after Init and then at every refresh pass.
// Refresh must stay the fourth operation this class adds; the three before
// it hold their places in the table and do nothing.
#pragma once

#include "vdevice/tav_vdevice.h"

class TAVSocketDevice : public TAVVDevice {
public:
    TAVSocketDevice();
    ~TAVSocketDevice() override;

    virtual void SocketReserved1();
    virtual void SocketReserved2();
    virtual void SocketReserved3();
    virtual void Refresh();
};
