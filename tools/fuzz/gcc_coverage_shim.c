/* g++ emits these coverage hooks that libFuzzer does not define: floating-point
   comparisons carry no useful feedback and the edge hook is replaced by
   libFuzzer's comparison tracing, so they are empty. */
void __sanitizer_cov_trace_cmpf(float a, float b) { (void)a; (void)b; }
void __sanitizer_cov_trace_cmpd(double a, double b) { (void)a; (void)b; }
