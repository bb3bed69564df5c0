// Operator keys: the look-ahead queue, timed waits, the Escape pause, break and idle.
#pragma once

bool keyready();
int getkey();
void ungetkey(int code);
int waitkey();
int timedkey(int seconds);  // 0 when no key came in time; 0 seconds: no limit
void flushkeys();
bool escpause();            // true: the operator asked to quit
[[noreturn]] void breakexit();
void addidle(void (*routine)());
void runidle();
void defaultidle();

// Empties the queue and the idle list (start of run, tests).
void resetkeys();
