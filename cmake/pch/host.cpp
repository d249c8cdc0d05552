// Carries a precompiled header that other targets reuse; it has no code of its own.
