// The precompiled header of KELP_PCH is built with this empty source.
