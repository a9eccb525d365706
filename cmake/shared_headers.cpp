// The precompiled header of KELP_SHARED_HEADERS is built with this empty source.
