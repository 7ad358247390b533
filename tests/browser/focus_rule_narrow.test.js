'use strict';
// The rule of the focus, walked over every view and layer of the page (focus_rule.js) at
// 390 px, dark (focus_rule.test.js walks it at 1280 px, light).

require('./focus_rule').focusRule('focus_rule_narrow', 390, 'dark');
