// Tables of cases: each case named after its `nom` field in the test's name.
#pragma once
#include <gtest/gtest.h>

#include <string>

struct NomDuCas {
    template <class Cas>
    std::string operator()(const ::testing::TestParamInfo<Cas>& cas) const {
        return std::string(cas.param.nom);
    }
};
