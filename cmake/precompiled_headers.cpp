// The precompiled header of KELP_PRECOMPILED_HEADERS is built with this empty source.
