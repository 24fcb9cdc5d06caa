window.zuOther = true;
