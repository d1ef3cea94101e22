# Not words: a short string the compiler builds in a register, followed by the next instruction's REX.W byte (0x48, "H").
linkforge-imagewarden: spelling-error-in-binary lengH length [usr/bin/*]
