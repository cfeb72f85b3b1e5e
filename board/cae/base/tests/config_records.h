// Every record of the engine's configuration and one read of them, for tests that check what the
// reader made of a file or a text (the base tests, gen_cae_ini's tests, the cae.ini fuzzer).
#ifndef CORVANE_CAE_BASE_TESTS_CONFIG_RECORDS_H
#define CORVANE_CAE_BASE_TESTS_CONFIG_RECORDS_H

#include "ivCAEConfig.h"

struct Records {
    CAE_Config cae;
    AEC_Config aec;
    DER_Config der;
    MLP_Config mlp;
    DELAY_Config delay;
    POST_Config post;
    AGC_Config agc;
    // A file path or the text itself, as CAEReadConfig takes it.
    void Read(const char *configuration) { CAEReadConfig(configuration, &cae, &aec, &der, &mlp, &delay, &post, &agc); }
};

#endif
