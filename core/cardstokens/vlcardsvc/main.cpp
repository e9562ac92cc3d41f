// vlcardsvc: the card engine of one session and account kind.
#include "cardstokens/vlcardsvc/src/engine.h"
#include "cardstokens/vlcardsvc/src/process.h"

CVLComModule _Module(VL_CARDSVC_APPID, u"vlcardsvc");
VL_OBJECT_ENTRY_AUTO(CLSID_VLCEngine, vlcardsvc::CVLCEngine)

int main(int argc, char** argv) { return vlcardsvc::RunCardEngine(_Module, argc, argv); }
