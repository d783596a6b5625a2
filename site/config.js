// PLACEHOLDER for the wallet page's config.js: the base URL of the
// node the page talks to, or the empty text for the node serving the page.
var L1_NODE_URL = "";
