#include "krtlib/inflate_stream.h"

#include "host/file_system.h"
#include "krtlib/zlib_inflate_stream.h"
#ifdef VXQKRT_HAVE_ISAL
#include "krtlib/isal_inflate_stream.h"
#endif

InflateDecoder preferredDecoder() {
    return isBuiltIn(InflateDecoder::Isal) ? InflateDecoder::Isal : InflateDecoder::Zlib;
}

bool isBuiltIn(InflateDecoder decoder) {
#ifdef VXQKRT_HAVE_ISAL
    (void)decoder;
    return true;
#else
    return decoder == InflateDecoder::Zlib;
#endif
}

std::unique_ptr<InflateStream> openInflateStream(int descriptor, InflateDecoder decoder) {
#ifdef VXQKRT_HAVE_ISAL
    if (decoder == InflateDecoder::Isal)
        return IsalInflateStream::open(descriptor);
#endif
    if (decoder == InflateDecoder::Zlib)
        return ZlibInflateStream::open(descriptor);
    host::closeDescriptor(descriptor);
    return nullptr;
}
