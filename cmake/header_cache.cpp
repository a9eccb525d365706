// The header cache of KELP_HEADER_CACHE is built with this empty source.
