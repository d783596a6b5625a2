// Where the page finds its node: the empty text means the node that served
// this page. A page hosted elsewhere sets the node's base URL here.
globalThis.L1_NODE_URL = "";
