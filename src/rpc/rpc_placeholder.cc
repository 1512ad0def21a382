// Placeholder: the connection layer lands here.
namespace tw::rpc {}
