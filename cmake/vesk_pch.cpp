// The source the shared precompiled header (vesk_pch.h) is built with.
