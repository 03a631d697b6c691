#pragma once
// FFTW's planner (creating and destroying plans) shares global state across
// the process; executing a finished plan on its own arrays does not. Every
// FFTW user in the process (audio preprocessing, model front ends) plans and
// destroys its plans holding this one lock, whichever library it lives in.
//
//   std::lock_guard lock(base::fftwPlannerMutex());
//   plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
#include <mutex>

namespace mirel::base {

std::mutex& fftwPlannerMutex();

}  // namespace mirel::base
