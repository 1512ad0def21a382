// Placeholder: the frame lands here.
namespace tw::cli {}
