// The source of the smart-card reader interface class (GUID_DEVINTERFACE_SMARTCARD_READER):
// the PC/SC reader names. A thread waits in SCardGetStatusChange on "\\?PnP?\Notification"
// through the access classes, lists the readers after every change and after every
// daemon restart (the context is established again), and tells the device-notification
// registrations, which post one arrival or removal per name that came or went.
#pragma once

namespace vlcardsvc {

// Starts the source for an owner (a reader manager); the first owner starts the thread,
// the last one to stop ends it. Stopping an owner that did not start is nothing.
void StartReaderListSource(const void* owner);
void StopReaderListSource(const void* owner);

}  // namespace vlcardsvc
